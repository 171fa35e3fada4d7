/*
 * Draws the faces of the shared widgets in memory and copies them to the screen. One corner
 * routine serves both kinds of background: plain colours are built anew for the damaged rectangle
 * at each paint, while the textured panel keeps a finished image until its size or tint changes.
 * Buttons, group boxes and icons set their colours from their state and then use the plain
 * painter. Message boxes take turns through a flag shared by all of them.
 */
#include "gui/widgets.h"

#include <QMessageBox>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <algorithm>

// The corner walk over a full_w x full_h area, applied to img, which holds the
// part of that area starting at origin; pixels outside img are skipped.
static void quavel_round_corners_part(QImage &img, QPoint origin, int full_w, int full_h, int r) {
  const int R = std::min({full_w, full_h, r});
  if (R < 2) return;
  const bool premultiplied = img.format() == QImage::Format_ARGB32_Premultiplied;
  // Coordinates in the walk refer to the full area; cut drops those outside this part and shifts
  // the rest by origin.
  const QRect inside(origin, img.size());
  auto cut = [&](int x, int y, bool soft) {
    if (!inside.contains(x, y)) return;
    // Pixels are accessed as QRgb, so img must have a 32-bit format.
    QRgb &p = reinterpret_cast<QRgb *>(img.scanLine(y - origin.y()))[x - origin.x()];
    if (!soft)
      p = 0;
    else if (premultiplied)  // premultiplied colour halves with its alpha
      p = qRgba(qRed(p) / 2, qGreen(p) / 2, qBlue(p) / 2, qAlpha(p) / 2);
    else
      p = qRgba(qRed(p), qGreen(p), qBlue(p), qAlpha(p) / 2);
  };
  const int rr = R * R;
  // For each column, c steps from the arc's centre, the walk goes from the outer edge inwards. It
  // clears pixels until the first one within the circle, halves that one and stops. With R = 4 and
  // c = 3, n = 3 gives 18 > 16, so (0, 0) is cleared; n = 2 gives 13, so (0, 1) is softened. The
  // other three corners are mirror images.
  for (int c = 0; c < R; c++) {
    const int xl = R - 1 - c;
    const int xr = full_w - R + c;
    for (int n = R - 1; n >= 0; n--) {
      const int y = R - 1 - n;
      const int yb = full_h - 1 - y;
      const bool soft = n * n + c * c <= rr;
      cut(xl, y, soft);
      cut(xr, yb, soft);
      cut(xl, yb, soft);
      cut(xr, y, soft);
      if (soft) break;
    }
  }
}

void quavel_round_corners(QImage &img, int r) {
  quavel_round_corners_part(img, QPoint(0, 0), img.width(), img.height(), r);
}

void quavel_paint_rounded(QWidget *w, const QRegion &region, int radius, const QColor &color) {
  const int width = w->width();
  const int height = w->height();
  if (width <= 0 || height <= 0) return;
  const QRect box = region.boundingRect() & w->rect();
  if (box.isEmpty()) return;
  // Only the damaged rectangle is built: meters repaint small parts of tall
  // strips several times a second. Premultiplied, so drawing needs no conversion.
  QImage img(box.size(), QImage::Format_ARGB32_Premultiplied);
  img.fill(color);
  // Passing the widget's full size keeps the corners at the widget's edges, not at those of the
  // damaged part. In a strip 200 high with radius 24, a repaint of rows 100 to 149 touches no
  // corner.
  quavel_round_corners_part(img, box.topLeft(), width, height, radius);
  QPainter painter(w);
  painter.drawImage(box.topLeft(), img);
}

// ---- QuavelTWidget

static const QImage *quavel_texture() {
  // Loaded and converted once, at the first call. The tint loop needs this format because it reads
  // plain, non-premultiplied QRgb values.
  static const QImage texture =
      QImage(QStringLiteral(":/icons/texture.png")).convertToFormat(QImage::Format_ARGB32);
  // A texture that fails to load gives null, and the panel then paints no background of its own.
  return texture.isNull() ? nullptr : &texture;
}

QuavelTWidget::QuavelTWidget(QWidget *parent) : QWidget(parent) {
  // The palette is read only here; later code changes the look by assigning tint, which the next
  // paint notices.
  tint = palette().color(QPalette::Window);
  cache_color = tint;
}

QuavelTWidget::~QuavelTWidget() { delete cache; }

void QuavelTWidget::paintEvent(QPaintEvent *event) {
  // This only drops the stale image. The new one is made below, once there is a non-empty size and
  // a texture.
  if (size() != cache_size || tint != cache_color) {
    delete cache;
    cache = nullptr;
    cache_size = size();
    cache_color = tint;
  }
  const QImage *texture = quavel_texture();
  if (!cache_size.isEmpty() && texture != nullptr) {
    if (cache == nullptr) {
      cache = new QImage(cache_size, QImage::Format_ARGB32_Premultiplied);
      QImage tinted = *texture;
      const int tr = tint.red(), tg = tint.green(), tb = tint.blue();
      for (int y = 0; y < tinted.height(); y++) {
        QRgb *line = reinterpret_cast<QRgb *>(tinted.scanLine(y));
        for (int x = 0; x < tinted.width(); x++) {
          const QRgb p = line[x];
          // Multiplies the channels, so white texture takes the exact tint and black stays black:
          // 200 under a tint of 128 becomes 100. Alpha is kept.
          line[x] = qRgba(qRed(p) * tr / 255, qGreen(p) * tg / 255, qBlue(p) * tb / 255, qAlpha(p));
        }
      }
      {
        // The block ends the painter before quavel_round_corners writes to the same image
        // directly.
        QPainter tiler(cache);
        // The new cache holds uninitialised pixels. Source mode overwrites them, alpha included,
        // where the default mode would blend with them.
        tiler.setCompositionMode(QPainter::CompositionMode_Source);
        for (int y = 0; y < cache_size.height(); y += tinted.height())
          for (int x = 0; x < cache_size.width(); x += tinted.width()) tiler.drawImage(x, y, tinted);
      }
      // Has to follow the tiling, which would otherwise paint the corners full again.
      quavel_round_corners(*cache, radius);
      cache_builds++;
    }
    QPainter painter(this);
    painter.setClipRegion(event->region());
    painter.drawImage(0, 0, *cache);
  }
  QWidget::paintEvent(event);
}

// ---- QuavelRWidget

QuavelRWidget::QuavelRWidget(QWidget *parent) : QWidget(parent) {}

void QuavelRWidget::paintEvent(QPaintEvent *event) {
  quavel_paint_rounded(this, event->region(), radius, color);
  QWidget::paintEvent(event);
}

// ---- QuavelPushButton

QuavelPushButton::QuavelPushButton(const QString &text, QWidget *parent) : QAbstractButton(parent) {
  setText(text);
  setMinimumSize(1, 1);
  setMaximumSize(65535, 65535);
}

bool QuavelPushButton::setLatched(bool on) {
  if (latched == on) return false;
  latched = on;
  update();
  return true;
}

QSize QuavelPushButton::sizeHint() const {
  // A text of 40 x 16 with radius 12 gives 64 x 40.
  return fontMetrics().size(Qt::TextShowMnemonic, text()) + QSize(2 * radius, 2 * radius);
}

void QuavelPushButton::paintEvent(QPaintEvent *event) {
  int alpha = 0;
  if (isEnabled()) {
    const bool p = latched || isDown();
    // An idle button gets 63 and a pressed or latched one 255; highlight swaps the two. A disabled
    // button keeps alpha 0, so just its text shows.
    alpha = (p == highlight) ? 63 : 255;
  }
  QColor face = color;
  face.setAlpha(alpha);
  // The computed alpha is stored back, so an alpha chosen by a caller lasts until the first paint;
  // the group header's 64 becomes 63 or 255.
  color = face;
  quavel_paint_rounded(this, event->region(), radius, face);

  const QSize text_size = fontMetrics().size(Qt::TextShowMnemonic, text());
  QPainter painter(this);
  QFont bold = font();
  bold.setWeight(QFont::Bold);
  painter.setFont(bold);
  painter.setPen(Qt::black);
  painter.drawText(rect(), Qt::AlignCenter | Qt::TextShowMnemonic, text());
  painter.end();

  // The minimum follows the text from one paint to the next. Setting an unchanged value has no
  // effect, so this does not cause endless relayouts.
  setMinimumSize(text_size + QSize(2 * radius, 2 * radius));
}

// ---- QuavelGroupBox

QuavelGroupBox::QuavelGroupBox(QWidget *parent)
    : QWidget(parent), header(QString(), this), content(this), grid(&content) {
  header.radius = 12;
  header.color = QColor(127, 255, 127, 64);
  outer.addWidget(&header, 0, 0);
  outer.addWidget(&content, 1, 0);
  // Spare height goes to the content, so the header keeps its own height.
  outer.setRowStretch(1, 1);
  setLayout(&outer);
  QObject::connect(&header, &QAbstractButton::pressed, this, &QuavelGroupBox::handle_toggle_collapsed);
}

void QuavelGroupBox::setCollapsed(bool c) {
  if (c == collapsed) return;
  collapsed = c;
  // A latched header marks a collapsed group. Hidden content takes no room in the layout.
  header.setLatched(c);
  content.setVisible(!c);
}

void QuavelGroupBox::handle_toggle_collapsed() {
  collapsed = !collapsed;
  header.setLatched(collapsed);
  content.setVisible(!collapsed);
}

void QuavelGroupBox::paintEvent(QPaintEvent *event) {
  quavel_paint_rounded(this, event->region(), radius, color);
  QWidget::paintEvent(event);
}

// ---- QuavelIcon

QuavelIcon::QuavelIcon(const QString &p, QWidget *parent) : QuavelRWidget(parent), path(p) {
  // Without a path the renderer stays invalid and paintEvent draws the background alone.
  if (!path.isEmpty()) svg.load(path);
  setFixedSize(64, 64);
  setColors();
}

void QuavelIcon::setColors() {
  color = marked ? QColor(255, 255, 255, 192) : QColor(192, 192, 192, 128);
  radius = 24;
}

void QuavelIcon::setMarked(bool m) {
  // Since selected() is also emitted for changes made by code, this return stops a receiver that
  // sets the same mark again from looping.
  if (m == marked) return;
  marked = m;
  setColors();
  update();
  emit selected();
}

void QuavelIcon::setClickable(bool c) {
  clickable = c;
  setColors();
  update();
}

void QuavelIcon::loadData(const QByteArray &bytes) {
  // An empty document gives a blank icon without the renderer's parse warning.
  svg.load(bytes.isEmpty() ? QByteArrayLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\"/>") : bytes);
  update();
}

void QuavelIcon::mouseReleaseEvent(QMouseEvent *event) {
  // A click reports itself but leaves marked alone; changing the mark is up to the receiver.
  if (event->button() == Qt::LeftButton && clickable) emit selected();
}

void QuavelIcon::paintEvent(QPaintEvent *event) {
  if (clickable) quavel_paint_rounded(this, event->region(), radius, color);
  if (svg.isValid()) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    svg.render(&painter, QRectF(0, 0, 64, 64));
  }  // the painter ends here, before the dimming layer opens its own
  // The colour is translucent, so drawn last it veils the icon instead of hiding it.
  if (!clickable) quavel_paint_rounded(this, event->region(), radius, color);
}

// ---- QuavelMessageBox

QuavelMessageBox::QuavelMessageBox(QWidget *parent, const QString &t, const QString &x)
    : parent_widget(parent), title(t), text(x) {
  QObject::connect(this, &QTimer::timeout, this, &QuavelMessageBox::handle_timer);
  setSingleShot(true);
  // A zero timeout fires when control returns to the event loop, so the constructor's caller is
  // not blocked.
  start(0);
}

void QuavelMessageBox::handle_timer() {
  // The box runs its own event loop, in which the next deferred box would fire
  // and cover this one; boxes therefore wait for the open one to close.
  static bool showing = false;
  if (showing) {
    // The timer is single-shot, so a waiting box must restart itself; it asks again every 50 ms
    // until the open one has closed.
    start(50);
    return;
  }
  showing = true;
  QMessageBox::information(parent_widget, title, text, QMessageBox::Ok);
  showing = false;
  // Deletion is deferred because this slot still runs on the object. The timer has no parent, so
  // nothing else frees it.
  deleteLater();
}
