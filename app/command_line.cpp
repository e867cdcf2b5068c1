// SPDX-License-Identifier: GPL-3.0-or-later
#include "command_line.h"

#include <QCommandLineParser>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include "device_name.h"
#include "port_settings.h"

namespace {

// Turns the argument list into a CommandLine without printing or exiting; the caller prints output
// and ends when exitCode is not negative. ParseCommandLine declares the options, parses, answers
// help and then version, refuses stray words, and only then fills the result from the switches,
// the log file and the COM bindings. The first mistake ends the work: Fail builds a fresh result,
// so no half-filled settings travel with an error.
CommandLine Fail(const QString& program, const QString& why) {
    CommandLine result;
    result.exitCode = kUsageError;
    result.output = QStringLiteral("%1: %2\nTry '%1 --help' for more information.\n").arg(program, why);
    return result;
}

} // namespace

CommandLine ParseCommandLine(const QStringList& arguments) {
    // Only the file name is shown in messages: /usr/bin/x gives x.
    const QString program =
        arguments.isEmpty() ? QStringLiteral("orvelseries") : QFileInfo(arguments.first()).fileName();

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Test console for Orvel(N) Series temperature controllers on an RS485 bus.\n"
                       "COMn is /dev/ttyS(n-1) unless bound to another device with --com."));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help and exit."));
    // -V as every program of the series has it; -v stays for those who learnt it first.
    const QCommandLineOption version({QStringLiteral("V"), QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Show the version and exit."));
    // The value name at the end makes this an option that takes a value; repeated uses are
    // collected and read back with values().
    const QCommandLineOption com(
        QStringLiteral("com"),
        QStringLiteral("Use DEVICE as COM port N (1 to 8), e.g. --com 1=/dev/ttyUSB0, or a serial device "
                       "server: --com 1=tcp://HOST:PORT (raw) or 1=rfc2217://HOST:PORT (line settings sent). "
                       "May be given for several ports."),
        QStringLiteral("N=DEVICE"));
    const QCommandLineOption demo(QStringLiteral("demo"),
                                  QStringLiteral("Run on a simulated bus of controllers, as COM1."));
    const QCommandLineOption rs485(
        QStringLiteral("rs485"),
        QStringLiteral("Let the serial driver key the RS485 transmitter (kernel RS485 mode) instead of RTS "
                       "from this program; a driver that cannot is reported and RTS is used."));
    const QCommandLineOption monitor(QStringLiteral("monitor"),
                                     QStringLiteral("Open the bus monitor beside the console at start."));
    const QCommandLineOption log(QStringLiteral("log"),
                                 QStringLiteral("Append every transaction to FILE as CSV, one row as each "
                                                "happens (the header first when FILE is empty)."),
                                 QStringLiteral("FILE"));
    parser.addOptions({help, version, com, demo, rs485, monitor, log});

    // parse() only reports unknown options and missing values. process() would print and end the
    // program itself, and it works on the application object.
    if (!parser.parse(arguments))
        return Fail(program, parser.errorText());
    // Asked before the values are weighed, so --help together with a bad --com binding still
    // prints the help; an unknown option has already failed above.
    if (parser.isSet(help)) {
        CommandLine result;
        result.exitCode = 0;
        // The parser names the program after the application object, which does not exist yet.
        const QString text = parser.helpText();
        // Replaces the parser's first line and keeps the rest from its newline on.
        result.output =
            QStringLiteral("Usage: %1 [options]").arg(program) + text.mid(text.indexOf(QLatin1Char('\n')));
        return result;
    }
    if (parser.isSet(version)) {
        CommandLine result;
        result.exitCode = 0;
        result.output = QStringLiteral("OrvelSeries " ORVEL_VERSION "\n");
        return result;
    }
    // Everything is given by options, so a bare word is a mistake.
    if (!parser.positionalArguments().isEmpty())
        return Fail(program,
                    QStringLiteral("unexpected argument '%1'.").arg(parser.positionalArguments().first()));

    CommandLine result;
    // Read before the bindings, so the COM1 check below holds whether --demo stands before or
    // after --com.
    result.demo = parser.isSet(demo);
    result.rs485 = parser.isSet(rs485);
    result.monitor = parser.isSet(monitor);
    if (parser.isSet(log)) {
        // Each use adds a value, so a second --log is refused instead of one silently winning;
        // --log= gives an empty name and is refused too.
        const QStringList logs = parser.values(log);
        if (logs.size() > 1 || logs.first().isEmpty())
            return Fail(program, QStringLiteral("--log takes one file name."));
        result.logPath = QFile::encodeName(logs.first()).toStdString();
    }
    // Digits alone may stand before the first '=', so the rest belongs to the device: 1=/dev/a=b
    // splits into 1 and /dev/a=b. An empty device does not match.
    static const QRegularExpression binding(QStringLiteral("^([0-9]+)=(.+)$"));
    for (const QString& value : parser.values(com)) {
        const QRegularExpressionMatch match = binding.match(value);
        if (!match.hasMatch())
            return Fail(program,
                        QStringLiteral("--com expects N=DEVICE, e.g. 1=/dev/ttyUSB0, not '%1'.").arg(value));
        bool isNumber = false;
        // Decimal, so 01 is COM1. A number too large for int clears isNumber and is refused with
        // the range error.
        const int port = match.captured(1).toInt(&isNumber);
        if (!isNumber || port < 1 || port > kPortCount)
            return Fail(
                program,
                QStringLiteral("--com %1: N must be a COM number from 1 to %2.").arg(value).arg(kPortCount));
        // Compared as numbers, so 1=X and 01=Y clash; storing the second would overwrite the
        // first.
        if (result.devices.count(port) != 0)
            return Fail(program, QStringLiteral("COM%1 is given more than once.").arg(port));
        // main binds COM1 to the simulated bus after these bindings and would replace the user's
        // device.
        if (result.demo && port == 1)
            return Fail(program, QStringLiteral("--demo puts the simulated bus on COM1; bind another "
                                                "COM number with --com."));
        const std::string device = QFile::encodeName(match.captured(2)).toStdString();
        // Only the verdict and its reason are wanted here, hence the null; a bad name ends as a
        // usage error before anything is opened.
        if (std::string why; !ParseDeviceName(device, nullptr, &why))
            return Fail(program, QStringLiteral("--com %1: %2").arg(value, QString::fromStdString(why)));
        result.devices[port] = device;
    }
    // exitCode is still -1 here, which tells main to start the console.
    return result;
}
