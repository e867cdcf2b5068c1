// SPDX-License-Identifier: GPL-3.0-or-later
#include "setup_dlg.h"

#include <QBoxLayout>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QShowEvent>

#include <array>
#include <utility>

#include "com_map.h"
#include "dialog_look.h"
#include "port_settings.h"

namespace {

// Shows five labelled lists and moves their selected positions to and from the dialog's int32_t
// members. AddList builds one label-and-list row from a text table, and the constructor calls it
// five times and wires the buttons. When the dialog is shown, showEvent loads the members into the
// lists; OK runs accept, which stores the selections back, while Cancel goes to reject and stores
// nothing.
template <size_t N>
QComboBox* AddList(QGroupBox* group, QGridLayout* grid, const char* label, const char* id,
                   const std::array<const char*, N>& items) {
    // The row is read once, because adding the label makes the grid grow: asked again for the
    // list, rowCount() would give the next row and the two would no longer sit side by side.
    const int row = grid->rowCount();
    auto* text = new QLabel(QString::fromLatin1(label), group);
    text->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    grid->addWidget(text, row, 0);
    auto* list = new QComboBox(group);
    list->setObjectName(QString::fromLatin1(id));
    list->setMaxVisibleItems(static_cast<int>(N));
    for (const char* item : items)
        list->addItem(QString::fromLatin1(item));
    grid->addWidget(list, row, 1);
    return list;
}

} // namespace

CSetupDlg::CSetupDlg(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Setup RS232C/RS485"));
    setFont(DialogFont());
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);

    auto* group = new QGroupBox(QStringLiteral("RS232C"), this);
    auto* grid = new QGridLayout(group);
    grid->setContentsMargins(10, 8, 10, 8);
    grid->setHorizontalSpacing(6);
    grid->setVerticalSpacing(4);

    // The lists are filled in this order; a list position is a position in its table.
    m_cmbPort = AddList(group, grid, "Port :", "IDC_PORT", kPortTexts);
    m_cmbSpeed = AddList(group, grid, "Speed :", "IDC_SPEED", kSpeedTexts);
    m_cmbParity = AddList(group, grid, "Parity :", "IDC_PARITY", kParityTexts);
    m_cmbDataBits = AddList(group, grid, "Data :", "IDC_DATABITS", kDataBitsTexts);
    m_cmbStopBits = AddList(group, grid, "Stop :", "IDC_STOPBITS", kStopBitsTexts);
    // Linux names ports by path: show which device each COM number stands for.
    for (int i = 0; i < m_cmbPort->count(); ++i)
        m_cmbPort->setItemData(i, QString::fromStdString(ComDevicePath(i + 1)), Qt::ToolTipRole);

    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setObjectName(QStringLiteral("IDOK"));
    ok->setDefault(true);
    // accept is virtual, so this connection reaches CSetupDlg::accept and the selections are
    // stored before the dialog closes.
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName(QStringLiteral("IDCANCEL"));
    // Push buttons in a QDialog are auto-default; without this, Cancel would take over from OK as
    // the default button while it has the focus.
    cancel->setAutoDefault(false);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

    auto* buttons = new QVBoxLayout;
    buttons->setSpacing(4);
    buttons->addStretch();
    buttons->addWidget(ok);
    buttons->addWidget(cancel);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 6, 8, 8);
    row->setSpacing(10);
    row->addWidget(group);
    row->addLayout(buttons);
    // Holds the window at the size its contents ask for, so the user cannot resize it.
    row->setSizeConstraint(QLayout::SetFixedSize);
}

// A spontaneous show event comes from the window system, for example when a minimised window is
// restored. Loading the members then would discard selections the user has not confirmed yet.
void CSetupDlg::showEvent(QShowEvent* event) {
    // Each run of the dialog starts from the members, centred on the mouse pointer, that is
    // about where the user clicked the panel.
    if (!event->spontaneous()) {
        DoDataExchange(false);
        m_cmbPort->setFocus();
        CentreOnCursor(this);
    }
    QDialog::showEvent(event);
}

// The members are stored first, since QDialog::accept ends the dialog's run and emits accepted(),
// and whoever reacts to that must find the new values.
void CSetupDlg::accept() {
    DoDataExchange(true);
    QDialog::accept();
}

// A position outside its list loads as no selection: with 4 items, 3 selects the last one and 4
// gives -1. Pressing OK without picking an item then stores -1 over the 4.
void CSetupDlg::DoDataExchange(bool save) {
    const std::pair<QComboBox*, int32_t*> exchange[] = {{m_cmbSpeed, &m_nSpeed},
                                                        {m_cmbDataBits, &m_nDataBits},
                                                        {m_cmbParity, &m_nParity},
                                                        {m_cmbPort, &m_nPort},
                                                        {m_cmbStopBits, &m_nStopBits}};
    for (auto [list, value] : exchange) {
        if (save)
            *value = list->currentIndex();
        else
            list->setCurrentIndex(*value >= 0 && *value < list->count() ? *value : -1);
    }
}
