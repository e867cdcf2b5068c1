// SPDX-License-Identifier: GPL-3.0-or-later
// What a reload to another broker hands the new one of the old one's kept state: the topics of
// the buses that poll on, told by their levels.
#include <QtTest>

#include "config.h"
#include "handover.h"

namespace {

// Buses whose names begin like each other's, under a prefix of two levels.
GatewayConfig Config(const char* discoveryPrefix, const char* name = "hall") {
    const std::string text = std::string("[gateway]\nname = \"") + name + "\"\n[mqtt]\ntopic_prefix = \"plant/floor\"\n" +
                             "discovery_prefix = \"" + discoveryPrefix + "\"\n" +
                             "[[bus]]\nname = \"line1\"\ndevice = \"/dev/null\"\n[[bus.controller]]\naddress = 1\n"
                             "[[bus]]\nname = \"line1_x\"\ndevice = \"/dev/zero\"\n[[bus.controller]]\naddress = 1\n"
                             "[[bus]]\nname = \"a_01\"\ndevice = \"/dev/full\"\n[[bus.controller]]\naddress = 2\n";
    GatewayConfig config;
    std::string error;
    // This helper returns a config and can't fail a test row itself, so a text that does not load
    // ends the whole run with the loader's message.
    if (!LoadConfigText(text, "hall.toml", false, &config, &error))
        qFatal("%s", error.c_str());
    return config;
}

} // namespace

class TestHandover : public QObject {
    Q_OBJECT

private slots:
    void byLevel_data();
    void byLevel();
};

// A reading has the bus as a level of its own, as in plant/floor/hall/line1/01/pv. An entity joins
// bus, address and value in one level, as in line1_01_pv, so there the bus has to be told from
// what follows it. The rows cover both forms.
void TestHandover::byLevel_data() {
    QTest::addColumn<QString>("topic");
    QTest::addColumn<QString>("kept"); // the buses that poll on, comma-separated
    QTest::addColumn<QString>("discoveryAfter");
    QTest::addColumn<bool>("handed");
    QTest::newRow("a kept bus's reading") << "plant/floor/hall/line1/01/pv" << "line1" << "ha" << true;
    QTest::newRow("a kept bus's availability") << "plant/floor/hall/line1/01/availability" << "line1" << "ha" << true;
    QTest::newRow("another bus's reading, its name longer") << "plant/floor/hall/line1_x/01/pv" << "line1" << "ha"
                                                            << false;
    // With line1 kept, what follows the name here is _01_pv: an address, then the value.
    QTest::newRow("a kept bus's entity") << "ha/sensor/hall/line1_01_pv/config" << "line1" << "ha" << true;
    // line1_x_01_sv also begins with "line1_", so comparing beginnings alone would wrongly hand it
    // over.
    QTest::newRow("another bus's entity, its name longer") << "ha/number/hall/line1_x_01_sv/config" << "line1" << "ha"
                                                           << false;
    QTest::newRow("the longer name kept, not the shorter") << "ha/sensor/hall/line1_01_pv/config" << "line1_x" << "ha"
                                                           << false;
    // The bus is a_01 and the address 02, although the text could also be split as bus a, address
    // 01.
    QTest::newRow("a bus whose name looks like an address") << "ha/sensor/hall/a_01_02_pv/config" << "a_01" << "ha"
                                                            << true;
    // The same topic as above with only a kept: the wrong split must not hand it over.
    QTest::newRow("a bus named as the start of it") << "ha/sensor/hall/a_01_02_pv/config" << "a" << "ha" << false;
    // The old entity lies under ha and the new configuration uses homeassistant, so it is not
    // handed over though its bus polls on.
    QTest::newRow("a kept bus's entity, the discovery prefix changed")
        << "ha/sensor/hall/line1_01_pv/config" << "line1" << "homeassistant" << false;
    // Even with all three buses kept, the gateway's own status belongs to none of them.
    QTest::newRow("the gateway's status") << "plant/floor/hall/status" << "line1,line1_x,a_01" << "ha" << false;
    QTest::newRow("the gateway's entity") << "ha/binary_sensor/hall/status/config" << "line1,line1_x,a_01" << "ha"
                                          << false;
    // hall2 begins with hall, so the gateway's name must match as a whole level.
    QTest::newRow("another gateway's reading") << "plant/floor/hall2/line1/01/pv" << "line1" << "ha" << false;
    QTest::newRow("another gateway's entity") << "ha/sensor/hall2/line1_01_pv/config" << "line1" << "ha" << false;
}

void TestHandover::byLevel() {
    QFETCH(QString, topic);
    QFETCH(QString, kept);
    QFETCH(QString, discoveryAfter);
    QFETCH(bool, handed);
    std::vector<std::string> buses;
    // "line1,line1_x,a_01" becomes three names, a single name a list of one.
    for (const QString& bus : kept.split(','))
        buses.push_back(bus.toStdString());
    // The old side has the discovery prefix ha in each row; the new one differs from it at most in
    // that prefix.
    const GatewayConfig old = Config("ha");
    const GatewayConfig now = Config(qPrintable(discoveryAfter));
    QCOMPARE(HandedOver(topic.toStdString(), old, now, buses), handed);
}

QTEST_GUILESS_MAIN(TestHandover)
#include "tst_handover.moc"
