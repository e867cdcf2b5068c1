// SPDX-License-Identifier: GPL-3.0-or-later
#include "panel_widget.h"

#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>

#include "panel_geometry.h"
#include "pixel_copy.h"

PanelWidget::PanelWidget(QWidget* parent) : QWidget(parent) {
    // Every pixel is painted from the retained image, so Qt need not erase first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    const QImage picture(QString::fromLatin1(geo::kPanelResource));
    if (picture.isNull())
        qWarning("PanelWidget: the panel picture %s is missing from the resources", geo::kPanelResource);
    setPicture(picture);
}

void PanelWidget::setPicture(const QImage& picture) {
    // Own, unshared pixels: a copy that later copies write into must never have to detach.
    m_image = picture.format() == kFormat ? picture.copy() : picture.convertToFormat(kFormat);
    setFixedSize(m_image.size());
    update();
}

void PanelWidget::copyFrom(const QImage& src, int sx, int sy, int w, int h, int dx, int dy) {
    // The readouts are redrawn on every tick, mostly with the text they already show: a copy
    // that changes no pixel needs no repaint, since the screen shows the retained image.
    bool changed = false;
    const QRect written = CopyPixels(m_image, dx, dy, src, sx, sy, w, h, &changed);
    if (changed) {
        m_unpainted |= written;
        update(written);
    }
}

void PanelWidget::paintNow() {
    if (m_unpainted.isEmpty())
        return;
    repaint(m_unpainted);
}

void PanelWidget::paintEvent(QPaintEvent* event) {
    if (event->rect().contains(m_unpainted))
        m_unpainted = QRect();
    QPainter painter(this);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    if (devicePixelRatioF() == 1.0) {
        painter.drawImage(event->rect(), m_image, event->rect());
        return;
    }
    // On a scaled screen the picture is drawn whole, clipped to what needs painting: the pixel
    // grid then maps the same way for every rectangle, so separately painted cells meet without
    // gaps or seams at fractional factors, and each artwork pixel becomes an exact block at
    // whole ones (the transform is nearest-pixel, never smoothed).
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter.setClipRegion(event->region());
    painter.drawImage(QPoint(0, 0), m_image);
}

void PanelWidget::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        emit clicked();
    QWidget::mouseReleaseEvent(event);
}

QSize PanelWidget::sizeHint() const {
    return m_image.size();
}
