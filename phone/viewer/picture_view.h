#pragma once
// Where the computer's picture is drawn, filling the widget with its aspect kept (black bars
// where the shapes differ). Two ways: through OpenGL (QOpenGLWidget; the decoder's Y, U and V
// planes go up as three textures, and the GPU converts them with the matrix and range the
// stream declares, and scales) where a context can be made, else in software (QPainter, from
// the decoder's BGRA).
//
// Only the newest picture is kept: show() replaces the one not yet drawn.
//
// Threading: the GUI thread.

#include <memory>
#include <optional>
#include <string>

#include <QRectF>
#include <QSize>

#include "phone/viewer/picture.h"

class QWidget;

namespace lumenbrook {

class PictureView {
 public:
  enum class Drawing { openGL, software };

  virtual ~PictureView() = default;
  virtual QWidget* widget() = 0;
  virtual Drawing drawing() const = 0;
  // What show() takes: planes for OpenGL, BGRA in software.
  PictureForm form() const { return drawing() == Drawing::openGL ? PictureForm::planes : PictureForm::bgra; }
  // Takes the picture to draw at the next paint. One of another form than form() is kept but
  // not drawn (the view stays black).
  virtual void show(Picture picture) = 0;
  // The picture last shown, if any.
  virtual const std::optional<Picture>& picture() const = 0;

  // Where the picture is drawn in the widget, in its coordinates; empty without a picture.
  QRectF shownAt() const;
};

// The rectangle a picture of `picture` pixels takes in `area`, centred with its aspect kept.
[[nodiscard]] QRectF fitted(QSizeF area, QSize picture);

// Whether an OpenGL context can be made here; `why` gets the renderer's name, or what failed.
[[nodiscard]] bool openGLAvailable(std::string* why);

// The OpenGL view when `wanted` allows it and a context can be made, else the software one.
// `why` gets the reason for the choice, for the log.
[[nodiscard]] std::unique_ptr<PictureView> makePictureView(QWidget* parent, std::optional<PictureView::Drawing> wanted,
                                                           std::string* why);

}  // namespace lumenbrook
