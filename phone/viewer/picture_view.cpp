#include "phone/viewer/picture_view.h"

#include <algorithm>
#include <cstring>

#include <QImage>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QOpenGLShaderProgram>
#include <QOpenGLWidget>
#include <QPainter>
#include <QWidget>

namespace lumenbrook {
namespace {

// The decoder's pixels are B,G,R,A in memory: uploaded as RGBA bytes, the shader swaps them
// back.
constexpr const char* kVertexShader = R"(
attribute vec2 position;
attribute vec2 texturePosition;
varying vec2 uv;
void main() {
  uv = texturePosition;
  gl_Position = vec4(position, 0.0, 1.0);
}
)";
constexpr const char* kFragmentShader = R"(
#ifdef GL_ES
precision mediump float;
#endif
uniform sampler2D picture;
varying vec2 uv;
void main() {
  gl_FragColor = vec4(texture2D(picture, uv).bgr, 1.0);
}
)";

class SoftwarePictureView final : public QWidget, public PictureView {
 public:
  explicit SoftwarePictureView(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_OpaquePaintEvent);
  }
  QWidget* widget() override { return this; }
  Drawing drawing() const override { return Drawing::software; }
  void show(VideoFrame picture) override {
    picture_ = std::move(picture);
    update();
  }
  const std::optional<VideoFrame>& picture() const override { return picture_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    if (!picture_ || !picture_->valid()) return;
    // Wraps the frame's pixels without copying; picture_ holds them while this paints.
    const QImage image(picture_->pixels->data(), picture_->width, picture_->height,
                       static_cast<qsizetype>(picture_->stride), QImage::Format_RGB32);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(shownAt(), image);
  }

 private:
  std::optional<VideoFrame> picture_;
};

class OpenGLPictureView final : public QOpenGLWidget, public PictureView, protected QOpenGLFunctions {
 public:
  explicit OpenGLPictureView(QWidget* parent) : QOpenGLWidget(parent) {}
  ~OpenGLPictureView() override {
    makeCurrent();
    if (texture_) glDeleteTextures(1, &texture_);
    program_.reset();
    doneCurrent();
  }
  QWidget* widget() override { return this; }
  Drawing drawing() const override { return Drawing::openGL; }
  void show(VideoFrame picture) override {
    picture_ = std::move(picture);
    uploaded_ = false;
    update();
  }
  const std::optional<VideoFrame>& picture() const override { return picture_; }

 protected:
  void initializeGL() override {
    initializeOpenGLFunctions();
    program_ = std::make_unique<QOpenGLShaderProgram>();
    program_->addShaderFromSourceCode(QOpenGLShader::Vertex, kVertexShader);
    program_->addShaderFromSourceCode(QOpenGLShader::Fragment, kFragmentShader);
    program_->bindAttributeLocation("position", 0);
    program_->bindAttributeLocation("texturePosition", 1);
    program_->link();
    glGenTextures(1, &texture_);
    glBindTexture(GL_TEXTURE_2D, texture_);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    textureSize_ = QSize();
    uploaded_ = false;
  }

  void paintGL() override {
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    if (!picture_ || !picture_->valid() || !program_ || !program_->isLinked()) return;
    glBindTexture(GL_TEXTURE_2D, texture_);
    if (!uploaded_) upload(*picture_);

    const QRectF at = shownAt();
    const double w = width(), h = height();
    // The picture's corners in clip space (y up), and the texture's (row 0 at the top).
    const GLfloat left = static_cast<GLfloat>(at.left() / w * 2 - 1);
    const GLfloat right = static_cast<GLfloat>(at.right() / w * 2 - 1);
    const GLfloat top = static_cast<GLfloat>(1 - at.top() / h * 2);
    const GLfloat bottom = static_cast<GLfloat>(1 - at.bottom() / h * 2);
    const GLfloat positions[] = {left, bottom, right, bottom, left, top, right, top};
    const GLfloat corners[] = {0, 1, 1, 1, 0, 0, 1, 0};
    program_->bind();
    program_->setUniformValue("picture", 0);
    program_->enableAttributeArray(0);
    program_->enableAttributeArray(1);
    program_->setAttributeArray(0, GL_FLOAT, positions, 2);
    program_->setAttributeArray(1, GL_FLOAT, corners, 2);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    program_->disableAttributeArray(0);
    program_->disableAttributeArray(1);
    program_->release();
  }

 private:
  void upload(const VideoFrame& p) {
    const QSize size(p.width, p.height);
    const std::size_t tight = static_cast<std::size_t>(p.width) * VideoFrame::bytesPerPixel;
    const std::uint8_t* data = p.pixels->data();
    std::vector<std::uint8_t> packed;
    if (p.stride != tight) {  // GLES 2 cannot unpack padded rows
      packed.resize(tight * static_cast<std::size_t>(p.height));
      for (int y = 0; y < p.height; ++y) {
        std::memcpy(packed.data() + static_cast<std::size_t>(y) * tight, p.row(y).data(), tight);
      }
      data = packed.data();
    }
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    if (size != textureSize_) {
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, p.width, p.height, 0, GL_RGBA, GL_UNSIGNED_BYTE, data);
      textureSize_ = size;
    } else {
      glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, p.width, p.height, GL_RGBA, GL_UNSIGNED_BYTE, data);
    }
    uploaded_ = true;
  }

  std::optional<VideoFrame> picture_;
  std::unique_ptr<QOpenGLShaderProgram> program_;
  GLuint texture_ = 0;
  QSize textureSize_;
  bool uploaded_ = false;
};

}  // namespace

QRectF PictureView::shownAt() const {
  const auto& p = picture();
  if (!p) return {};
  const QWidget* w = const_cast<PictureView*>(this)->widget();
  return fitted(QSizeF(w->size()), QSize(p->width, p->height));
}

QRectF fitted(QSizeF area, QSize picture) {
  if (area.isEmpty() || picture.isEmpty()) return {};
  const double scale = std::min(area.width() / picture.width(), area.height() / picture.height());
  const QSizeF size(picture.width() * scale, picture.height() * scale);
  return QRectF(QPointF((area.width() - size.width()) / 2, (area.height() - size.height()) / 2), size);
}

bool openGLAvailable(std::string* why) {
  QOpenGLContext context;
  if (!context.create() || !context.isValid()) {
    if (why) *why = "no OpenGL context";
    return false;
  }
  QOffscreenSurface surface;
  surface.setFormat(context.format());
  surface.create();
  if (!surface.isValid() || !context.makeCurrent(&surface)) {
    if (why) *why = "an OpenGL context that cannot be made current";
    return false;
  }
  const auto* renderer = reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER));
  if (why) *why = renderer ? renderer : "unknown renderer";
  context.doneCurrent();
  return true;
}

std::unique_ptr<PictureView> makePictureView(QWidget* parent, std::optional<PictureView::Drawing> wanted,
                                             std::string* why) {
  std::string reason;
  if (wanted == PictureView::Drawing::software) {
    if (why) *why = "drawing in software, as asked";
    return std::make_unique<SoftwarePictureView>(parent);
  }
  if (openGLAvailable(&reason)) {
    if (why) *why = "drawing with OpenGL (" + reason + ")";
    return std::make_unique<OpenGLPictureView>(parent);
  }
  if (why) *why = "drawing in software: " + reason;
  return std::make_unique<SoftwarePictureView>(parent);
}

}  // namespace lumenbrook
