#pragma once
// The common widgets every panel is built from. They paint their own faces with
// images made in code (no style sheets). Main thread only.

#include <QAbstractButton>
#include <QColor>
#include <QGridLayout>
#include <QImage>
#include <QPlainTextEdit>
#include <QSize>
#include <QString>
#include <QSvgRenderer>
#include <QTimer>
#include <QWidget>

// Makes the four corners of img quarter circles of radius r with a one-pixel
// soft edge. Radii are limited to the image's smaller side; below 2 nothing happens.
void quavel_round_corners(QImage &img, int r);

// Fills a rounded, translucent background of the widget's size inside the damaged
// rectangle of region; shared by every widget that draws one.
void quavel_paint_rounded(QWidget *w, const QRegion &region, int radius, const QColor &color);

// A panel with the palette-tinted texture tiled over it and rounded corners. The
// tinted image is cached and rebuilt only when the size or the tint changes.
class QuavelTWidget : public QWidget {
  Q_OBJECT
 public:
  explicit QuavelTWidget(QWidget *parent = nullptr);
  ~QuavelTWidget() override;

  QImage *cache = nullptr;
  QSize cache_size{0, 0};
  QColor cache_color;
  int32_t radius = 24;
  QColor tint;

  int cache_builds = 0;  // how often the cache was made; lets callers see reuse

 protected:
  void paintEvent(QPaintEvent *event) override;
};

// A translucent rounded background.
class QuavelRWidget : public QWidget {
  Q_OBJECT
 public:
  explicit QuavelRWidget(QWidget *parent = nullptr);

  int32_t radius = 24;
  QColor color{192, 192, 192, 64};

 protected:
  void paintEvent(QPaintEvent *event) override;
};

// A button with a rounded face that is faint when idle and opaque when pressed
// or latched (the two swap while `highlight` is set), and bold centred text.
class QuavelPushButton : public QAbstractButton {
  Q_OBJECT
 public:
  explicit QuavelPushButton(const QString &text = QString(), QWidget *parent = nullptr);

  int32_t radius = 12;
  QColor color{255, 255, 255, 255};
  bool latched = false;
  bool highlight = false;

  // Sets `latched` and repaints when it changed; returns whether it changed.
  bool setLatched(bool on);
  // The size the face grows to: the text plus the radius on every side.
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent *event) override;
};

// A group whose header button collapses and expands its content.
class QuavelGroupBox : public QWidget {
  Q_OBJECT
 public:
  explicit QuavelGroupBox(QWidget *parent = nullptr);

  int32_t radius = 24;
  QColor color{255, 255, 255, 127};
  QuavelPushButton header;
  QWidget content;
  QGridLayout outer;
  QGridLayout grid;  // on `content`; users of the group fill this one
  bool collapsed = false;

  QGridLayout *contentLayout() { return &grid; }
  QWidget *contentWidget() { return &content; }
  void setTitle(const QString &text) { header.setText(text); }
  QString title() const { return header.text(); }
  void setCollapsed(bool c);

 public slots:
  void handle_toggle_collapsed();

 protected:
  void paintEvent(QPaintEvent *event) override;
};

// A 64 x 64 SVG icon on a rounded background; marked icons are brighter, icons
// that are not clickable are dimmed by drawing the background over them.
class QuavelIcon : public QuavelRWidget {
  Q_OBJECT
 public:
  explicit QuavelIcon(const QString &path = QString(), QWidget *parent = nullptr);

  QString path;
  QSvgRenderer svg;
  bool marked = false;
  bool clickable = true;

  void setMarked(bool m);
  // Changes `clickable` and recomputes the colours (no signal).
  void setClickable(bool c);
  void setColors();
  // Loads SVG bytes (an empty array gives a blank icon) and repaints.
  void loadData(const QByteArray &bytes);

 signals:
  void selected();

 protected:
  void mouseReleaseEvent(QMouseEvent *event) override;
  void paintEvent(QPaintEvent *event) override;
};

// An information box opened from the event loop, so it can be asked for before
// the loop runs. Deletes itself after the box closes.
class QuavelMessageBox : public QTimer {
  Q_OBJECT
 public:
  QuavelMessageBox(QWidget *parent, const QString &title, const QString &text);

  QWidget *parent_widget;
  QString title;
  QString text;

 public slots:
  void handle_timer();
};
