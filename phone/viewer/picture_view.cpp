/*
 * Draws the newest decoded picture into a widget, scaled to fit with its aspect kept, through one
 * of two views that makePictureView picks. The software view paints a BGRA VideoFrame with
 * QPainter. The OpenGL view uploads a YuvPicture's three planes as luminance textures once per
 * shown picture, and its fragment shader converts them to RGB with the stream's matrix and offset.
 * Both views place the picture through shownAt(), which fits the held picture's pixel size into
 * the widget's current size with fitted(). show() only stores the picture and asks for a repaint;
 * the drawing happens in the paint call.
 */
#include "phone/viewer/picture_view.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include <QGenericMatrix>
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

// Positions arrive already in clip space, since paintGL computes them from shownAt() on the CPU,
// so the vertex shader passes them through unchanged and only hands texturePosition on as uv.
constexpr const char* kVertexShader = R"(
attribute vec2 position;
attribute vec2 texturePosition;
varying vec2 uv;
void main() {
  uv = texturePosition;
  gl_Position = vec4(position, 0.0, 1.0);
}
)";
// One sample per plane (single-channel textures read as .r), then the stream's matrix.
// chromaScale maps the picture onto the chroma planes, which cover a column and a row more
// than the picture when its size is odd.
constexpr const char* kFragmentShader = R"(
#ifdef GL_ES
#ifdef GL_FRAGMENT_PRECISION_HIGH
precision highp float;
#else
precision mediump float;
#endif
#endif
uniform sampler2D planeY;
uniform sampler2D planeU;
uniform sampler2D planeV;
uniform vec2 chromaScale;
uniform mat3 toRgb;
uniform vec3 offset;
varying vec2 uv;
void main() {
  vec2 chroma = uv * chromaScale;
  vec3 yuv = vec3(texture2D(planeY, uv).r, texture2D(planeU, chroma).r, texture2D(planeV, chroma).r);
  gl_FragColor = vec4(clamp(toRgb * yuv + offset, 0.0, 1.0), 1.0);
}
)";

// Draws only a VideoFrame. Any other alternative of Picture leaves the widget black.
class SoftwarePictureView final : public QWidget, public PictureView {
 public:
  explicit SoftwarePictureView(QWidget* parent) : QWidget(parent) {
    // Tells Qt that paintEvent covers every pixel, so Qt skips erasing the background first; the
    // black fill at the start of paintEvent keeps that true.
    setAttribute(Qt::WA_OpaquePaintEvent);
  }
  QWidget* widget() override { return this; }
  Drawing drawing() const override { return Drawing::software; }
  void show(Picture picture) override {
    picture_ = std::move(picture);
    // Qt merges repeated update() calls into one paint, so several show() calls before a paint
    // draw only the last picture.
    update();
  }
  const std::optional<Picture>& picture() const override { return picture_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    // Null when nothing has been shown or when the held alternative is not a VideoFrame, for
    // example a YuvPicture.
    const auto* frame = picture_ ? std::get_if<VideoFrame>(&*picture_) : nullptr;
    if (!frame || !frame->valid()) return;
    // Wraps the frame's pixels without copying; picture_ holds them while this paints.
    const QImage image(frame->pixels->data(), frame->width, frame->height, static_cast<qsizetype>(frame->stride),
                       QImage::Format_RGB32);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // Drawing into a QRectF scales the image to that rectangle; the render hint makes the scaling
    // smooth rather than nearest-pixel.
    painter.drawImage(shownAt(), image);
  }

 private:
  std::optional<Picture> picture_;
};

// Draws only a YuvPicture, converting it on the GPU. The shader program and the three textures
// live in the widget's GL context.
class OpenGLPictureView final : public QOpenGLWidget, public PictureView, protected QOpenGLFunctions {
 public:
  explicit OpenGLPictureView(QWidget* parent) : QOpenGLWidget(parent) {}
  // The textures and the program belong to the widget's context, so it is made current before they
  // are freed.
  ~OpenGLPictureView() override {
    makeCurrent();
    // textures_ stays zeroed until initializeGL generates the names, so nothing is deleted when GL
    // was never set up.
    if (textures_[0]) glDeleteTextures(3, textures_.data());
    program_.reset();
    doneCurrent();
  }
  QWidget* widget() override { return this; }
  Drawing drawing() const override { return Drawing::openGL; }
  void show(Picture picture) override {
    picture_ = std::move(picture);
    // Forces the next paintGL to upload this picture. Repaints without a new picture reuse the
    // textures already on the GPU.
    uploaded_ = false;
    update();
  }
  const std::optional<Picture>& picture() const override { return picture_; }

 protected:
  void initializeGL() override {
    initializeOpenGLFunctions();
    program_ = std::make_unique<QOpenGLShaderProgram>();
    program_->addShaderFromSourceCode(QOpenGLShader::Vertex, kVertexShader);
    program_->addShaderFromSourceCode(QOpenGLShader::Fragment, kFragmentShader);
    // Fixing the attribute locations before linking lets paintGL address position and
    // texturePosition by the indices 0 and 1.
    program_->bindAttributeLocation("position", 0);
    program_->bindAttributeLocation("texturePosition", 1);
    // The link result is not checked here; paintGL draws nothing while isLinked() is false.
    program_->link();
    glGenTextures(3, textures_.data());
    for (GLuint texture : textures_) {
      glBindTexture(GL_TEXTURE_2D, texture);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    }
    // Empty sizes make the first upload allocate each texture with glTexImage2D, including after a
    // context is set up again.
    textureSizes_ = {};
    uploaded_ = false;
  }

  void paintGL() override {
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    const auto* planes = picture_ ? std::get_if<YuvPicture>(&*picture_) : nullptr;
    // The widget has already been cleared to black, so it stays black when there is no valid plane
    // picture or no usable program.
    if (!planes || !planes->valid() || !program_ || !program_->isLinked()) return;
    if (!uploaded_) upload(*planes);

    const QRectF at = shownAt();
    const double w = width(), h = height();
    // The picture's corners in clip space (y up), and the texture's (row 0 at the top).
    const GLfloat left = static_cast<GLfloat>(at.left() / w * 2 - 1);
    const GLfloat right = static_cast<GLfloat>(at.right() / w * 2 - 1);
    const GLfloat top = static_cast<GLfloat>(1 - at.top() / h * 2);
    const GLfloat bottom = static_cast<GLfloat>(1 - at.bottom() / h * 2);
    // Two triangles as a strip: bottom left, bottom right, top left, top right. For example, an
    // 800 by 600 widget with the picture at (0, 75) sized 800 by 450 gives left -1, right 1, top
    // 0.75 and bottom -0.75.
    const GLfloat positions[] = {left, bottom, right, bottom, left, top, right, top};
    // Texture t = 0 is the first row uploaded, the picture's top, so the bottom vertices take t =
    // 1.
    const GLfloat corners[] = {0, 1, 1, 1, 0, 0, 1, 0};
    const YuvToRgb m = yuvToRgb(planes->matrix, planes->fullRange);
    // The 3x3 matrix is flattened row by row, which is the order QGenericMatrix's array
    // constructor reads.
    const float rows[9] = {m.rows[0][0], m.rows[0][1], m.rows[0][2], m.rows[1][0], m.rows[1][1],
                           m.rows[1][2], m.rows[2][0], m.rows[2][1], m.rows[2][2]};
    const auto& chroma = planes->planes[1];
    program_->bind();
    for (int i = 0; i < 3; ++i) {
      glActiveTexture(static_cast<GLenum>(GL_TEXTURE0 + i));
      glBindTexture(GL_TEXTURE_2D, textures_[static_cast<std::size_t>(i)]);
    }
    glActiveTexture(GL_TEXTURE0);
    program_->setUniformValue("planeY", 0);
    program_->setUniformValue("planeU", 1);
    program_->setUniformValue("planeV", 2);
    // Picture size over twice the chroma plane's size. For example, a 1919 pixel wide picture with
    // 960 chroma columns gives 1919 / 1920, about 0.9995.
    program_->setUniformValue("chromaScale", static_cast<float>(planes->width) / static_cast<float>(chroma.width * 2),
                              static_cast<float>(planes->height) / static_cast<float>(chroma.height * 2));
    program_->setUniformValue("toRgb", QMatrix3x3(rows));
    program_->setUniformValue("offset", m.offset[0], m.offset[1], m.offset[2]);
    program_->enableAttributeArray(0);
    program_->enableAttributeArray(1);
    program_->setAttributeArray(0, GL_FLOAT, positions, 2);
    program_->setAttributeArray(1, GL_FLOAT, corners, 2);
    // Four vertices make the two triangles that cover the fitted rectangle.
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    program_->disableAttributeArray(0);
    program_->disableAttributeArray(1);
    program_->release();
  }

 private:
  // Luminance textures exist in both GLES 2 and compatibility OpenGL, the contexts Qt gives a
  // QOpenGLWidget by default; the shader reads their one channel as .r.
  void upload(const YuvPicture& p) {
    // Rows are tightly packed, and planes can be of any width (for example 1919 bytes), so the
    // default 4-byte row alignment would misread them.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // One scratch buffer shared by all three planes, resized for each plane that needs repacking.
    std::vector<std::uint8_t> packed;
    for (std::size_t i = 0; i < 3; ++i) {
      const YuvPicture::Plane& plane = p.planes[i];
      const auto rowBytes = static_cast<std::size_t>(plane.width);
      // All three planes sit in one shared pixel buffer, each starting at its own byte offset.
      const std::uint8_t* data = p.pixels->data() + plane.offset;
      if (plane.stride != rowBytes) {  // GLES 2 cannot unpack padded rows
        packed.resize(rowBytes * static_cast<std::size_t>(plane.height));
        for (int y = 0; y < plane.height; ++y) {
          // Copies only the plane's width of each row, dropping the padding that stride adds.
          std::memcpy(packed.data() + static_cast<std::size_t>(y) * rowBytes, p.row(static_cast<int>(i), y).data(),
                      rowBytes);
        }
        data = packed.data();
      }
      glBindTexture(GL_TEXTURE_2D, textures_[i]);
      const QSize size(plane.width, plane.height);
      // Storage is reallocated only when a plane's size changes; otherwise the existing texture is
      // overwritten in place.
      if (size != textureSizes_[i]) {
        glTexImage2D(GL_TEXTURE_2D, 0, GL_LUMINANCE, plane.width, plane.height, 0, GL_LUMINANCE, GL_UNSIGNED_BYTE,
                     data);
        textureSizes_[i] = size;
      } else {
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, plane.width, plane.height, GL_LUMINANCE, GL_UNSIGNED_BYTE, data);
      }
    }
    uploaded_ = true;
  }

  std::optional<Picture> picture_;
  std::unique_ptr<QOpenGLShaderProgram> program_;
  std::array<GLuint, 3> textures_{};  // Y, U, V
  // The size each texture was last allocated with, compared against each new plane.
  std::array<QSize, 3> textureSizes_;
  // Whether the textures hold the picture in picture_; show() clears it and upload() sets it.
  bool uploaded_ = false;
};

}  // namespace

// The widget is non-const in the interface, hence the const_cast. The result follows the widget's
// current size at each call.
QRectF PictureView::shownAt() const {
  const auto& p = picture();
  if (!p) return {};
  const QWidget* w = const_cast<PictureView*>(this)->widget();
  return fitted(QSizeF(w->size()), QSize(widthOf(*p), heightOf(*p)));
}

// Example: an 800 by 600 area and a 1920 by 1080 picture give scale = min(0.4167, 0.5556) =
// 0.4167, so an 800 by 450 rectangle at (0, 75). An empty area or picture gives an empty
// rectangle.
QRectF fitted(QSizeF area, QSize picture) {
  if (area.isEmpty() || picture.isEmpty()) return {};
  const double scale = std::min(area.width() / picture.width(), area.height() / picture.height());
  const QSizeF size(picture.width() * scale, picture.height() * scale);
  return QRectF(QPointF((area.width() - size.width()) / 2, (area.height() - size.height()) / 2), size);
}

// Probes with a throwaway context and offscreen surface; both are destroyed on return.
bool openGLAvailable(std::string* why) {
  QOpenGLContext context;
  if (!context.create() || !context.isValid()) {
    if (why) *why = "no OpenGL context";
    return false;
  }
  QOffscreenSurface surface;
  // The surface takes the context's format so the context can be made current on it.
  surface.setFormat(context.format());
  surface.create();
  if (!surface.isValid() || !context.makeCurrent(&surface)) {
    if (why) *why = "an OpenGL context that cannot be made current";
    return false;
  }
  // glGetString needs a current context, which is why this comes after makeCurrent.
  const auto* renderer = reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER));
  if (why) *why = renderer ? renderer : "unknown renderer";
  context.doneCurrent();
  return true;
}

// Only an explicit software request skips the probe; an empty `wanted` or a request for OpenGL
// both try OpenGL first.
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
  // `reason` holds what the probe reported as failing.
  if (why) *why = "drawing in software: " + reason;
  return std::make_unique<SoftwarePictureView>(parent);
}

}  // namespace lumenbrook
