// Makes the raster resources: the window image from icons/quavel.svg and the
// panel texture (seamless grain, light grey so the palette tint shows), and
// optionally a contact sheet of the participant icons for a visual check.
// Usage: make_images <icons dir> [contact sheet png]

#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <cmath>
#include <cstdint>
#include <cstdio>

static const int TEXTURE = 128;  // pixels; tiles seamlessly
static const int LOGO = 256;

// Deterministic hash noise on a torus so the tile wraps without seams.
static double lattice(int x, int y, int period, uint32_t seed) {
  x = ((x % period) + period) % period;
  y = ((y % period) + period) % period;
  uint32_t h = uint32_t(x) * 374761393u + uint32_t(y) * 668265263u + seed * 2246822519u;
  h = (h ^ (h >> 13)) * 1274126177u;
  return double((h ^ (h >> 16)) & 0xFFFF) / 65535.0;
}

static double smooth_noise(double x, double y, int period, uint32_t seed) {
  const int x0 = int(std::floor(x)), y0 = int(std::floor(y));
  const double fx = x - x0, fy = y - y0;
  const double sx = fx * fx * (3 - 2 * fx), sy = fy * fy * (3 - 2 * fy);
  const double a = lattice(x0, y0, period, seed), b = lattice(x0 + 1, y0, period, seed);
  const double c = lattice(x0, y0 + 1, period, seed), d = lattice(x0 + 1, y0 + 1, period, seed);
  return (a + (b - a) * sx) * (1 - sy) + (c + (d - c) * sx) * sy;
}

static QImage texture() {
  QImage img(TEXTURE, TEXTURE, QImage::Format_RGB32);
  for (int y = 0; y < TEXTURE; y++) {
    for (int x = 0; x < TEXTURE; x++) {
      // Faint, so the tile's repeat does not show across a large window.
      double v = 0.30 * smooth_noise(x / 16.0, y / 16.0, TEXTURE / 16, 1) +
                 0.25 * smooth_noise(x / 4.0, y / 4.0, TEXTURE / 4, 2) + 0.45 * lattice(x, y, TEXTURE, 3);
      const int g = int(std::lround(238 + (v - 0.5) * 14));
      img.setPixel(x, y, qRgb(g, g, g));
    }
  }
  return img;
}

int main(int argc, char **argv) {
  QGuiApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: make_images <icons dir> [contact sheet png]\n");
    return 1;
  }
  const QDir dir(QString::fromLocal8Bit(argv[1]));
  if (!texture().save(dir.filePath("texture.png"))) return 1;

  QSvgRenderer logo(dir.filePath("quavel.svg"));
  QImage img(LOGO, LOGO, QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  {
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    logo.render(&p);
  }
  if (!logo.isValid() || !img.save(dir.filePath("Quavel.png"))) return 1;

  if (argc > 2) {
    const QStringList names = {"heart", "bell",  "circle",   "speaker", "smiley", "guitar", "microphone",
                               "tuba",  "flute", "waveform", "sun",     "jack",   "note"};
    QImage sheet(names.size() * 136 + 8, 144, QImage::Format_ARGB32);
    sheet.fill(QColor(214, 214, 214));
    QPainter p(&sheet);
    p.setRenderHint(QPainter::Antialiasing);
    for (int i = 0; i < names.size(); i++) {
      QSvgRenderer r(dir.filePath(names[i] + ".svg"));
      r.render(&p, QRectF(8 + 136 * i, 8, 128, 128));
      QSvgRenderer(dir.filePath(names[i] + ".svg")).render(&p, QRectF(8 + 136 * i, 8, 32, 32));
    }
    p.end();
    sheet.save(QString::fromLocal8Bit(argv[2]));
  }
  return 0;
}
