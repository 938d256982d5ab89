// The screen-capture engine as the core sees it: capturable displays and
// windows, capture of one of them into packed pictures at a frame rate and
// size, and the screen-capture permission. The platform layer implements it
// (capture_engine/ on X11); tests may hand in their own.
#pragma once

#include "common/expected.hpp"
#include "common/pixel_buffer.hpp"
#include "core/capture_area.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zx {

// A display or a window that can be captured. On X11 a display's number is
// its RandR output id and a window's number is its X window id; `handle`
// equals `id` for both kinds.
struct CaptureSource {
  enum class Kind { Display, Window };
  Kind kind = Kind::Display;
  std::uint32_t id = 0;
  std::string title;
  std::uint32_t handle = 0;
  // The process that owns a window, as the window says (0: unknown; never
  // for a display). The transparent capture films only this process's own
  // windows.
  std::int64_t pid = 0;

  bool is_display() const { return kind == Kind::Display; }
  bool is_window() const { return kind == Kind::Window; }
};

enum class CaptureOutputFormat { Yuv420, Bgr, Rgb, Bgra };

// A preset by its width, or the source's own size.
enum class CaptureResolution { P640, P1280, P1920, P2560, P3840, P7680, Native };

struct CaptureOptions {
  std::uint32_t fps = 30;
  bool show_cursor = false;
  bool capture_audio = false;
  // Keep the alpha of windows with transparent areas. Without it every
  // picture is opaque (alpha 255).
  bool transparent = false;
  // With transparent Bgra: the engine may hand out straight colours
  // (un-premultiplied, as alpha_capture::unpremultiply makes them) instead of
  // the premultiplied ones the window holds; it says so in each picture's
  // `straight_alpha`. Saves the receiver a pass over every picture.
  bool straight_alpha = false;
  // An opaque capture whose pictures' alpha byte nobody reads: the engine
  // leaves that byte as the window holds it (undefined for a window without
  // alpha) instead of setting it to 255 in a pass over every picture.
  // Without it, opaque pictures have alpha 255.
  bool alpha_ignored = false;
  CaptureOutputFormat output_format = CaptureOutputFormat::Bgra;
  CaptureResolution output_resolution = CaptureResolution::P1920;
  std::optional<CaptureSource> source;  // absent: the main display
  std::optional<CaptureArea> crop;      // absent: the whole source
  std::optional<std::vector<CaptureSource>> excluded_windows;
};

// One item of Capturer::get_next_frame.
struct EngineFrame {
  enum class Kind {
    Bgra,    // data: height rows of width * 4 bytes, packed (empty: nothing changed)
    Yuv420,  // data: luma plane then the interleaved chroma plane
    Bgr,     // data: height rows of width * 3 bytes
    Rgb,     // data: height rows of width * 3 bytes
    Audio,   // 48000 Hz stereo float: first channel's bytes, then the second's
  };
  Kind kind = Kind::Bgra;
  Pixels data;  // null for an empty picture
  // Bgra: the colours are straight (un-premultiplied, or the picture is
  // opaque), as asked with CaptureOptions::straight_alpha.
  bool straight_alpha = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t luma_stride = 0;    // Yuv420
  std::uint32_t chroma_stride = 0;  // Yuv420
  std::uint32_t sample_count = 0;   // Audio

  bool empty_picture() const { return kind == Kind::Bgra && (!data || width == 0 || height == 0); }
};

enum class CapturerBuildError { NotSupported, PermissionNotGranted, Other, WindowNotFound, DisplayNotFound };

// "Screen capturing is not supported", ... for the two user-facing kinds;
// the variant name for the others.
std::string capturer_build_error_text(CapturerBuildError e);
// The variant's name ("NotSupported", "PermissionNotGranted", ...).
const char* capturer_build_error_name(CapturerBuildError e);

struct CapturerBuildFailure {
  CapturerBuildError kind = CapturerBuildError::Other;
  std::string detail;  // what the platform said, when anything
};

class Capturer {
 public:
  virtual ~Capturer() = default;
  // Failure text "Failed to start capture" / "Failed to stop capture".
  virtual Expected<void> start_capture() = 0;
  virtual Expected<void> stop_capture() = 0;
  // Blocks until the next item; nullopt when no item will ever come (stopped,
  // or the source is gone).
  virtual std::optional<EngineFrame> get_next_frame() = 0;
  // Whether a picture comes every period while the source is unchanged (the
  // last one again): on at first. Off, an engine that can tell an unchanged
  // source apart reads nothing and hands out nothing until it changes; one
  // that cannot goes on as before. Any thread may call it; turned on, a
  // waiting get_next_frame goes back to the period at once.
  virtual void set_repeats(bool on) { (void)on; }
};

class CaptureEngine {
 public:
  virtual ~CaptureEngine() = default;
  virtual bool is_supported() = 0;
  virtual bool has_permission() = 0;
  virtual bool request_permission() = 0;
  // All displays, then all windows; empty when the list cannot be had.
  virtual std::vector<CaptureSource> get_all_targets() = 0;

  struct BuildResult {
    std::unique_ptr<Capturer> capturer;
    std::optional<CapturerBuildFailure> failure;
  };
  virtual BuildResult build(const CaptureOptions& options) = 0;
};

// Crop rectangle rule: width and height made even by adding their
// floating-point remainder of division by 2 (101 -> 102, 57.5 -> 59).
CaptureArea even_crop_area(const CaptureArea& crop);

// Output size rule for a crop of `crop_w` x `crop_h` points at `scale`
// pixels per point: native size, capped by the preset's width (keeping the
// aspect), both rounded down to even numbers.
struct FrameSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const FrameSize&) const = default;
};
FrameSize output_frame_size(double crop_w, double crop_h, std::uint32_t scale, CaptureResolution preset);

}  // namespace zx
