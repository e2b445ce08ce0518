// The fake shell's status-bar icons: state kept on the fake's main thread,
// every change recorded, events fired by the tests.
#include <fmt/format.h>

#include "shell/fake/fake_shell.hpp"

namespace quillet_lib::shell::fake {
namespace {

// Any input that decode_png accepts must start with these eight bytes.
constexpr std::uint8_t PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// Reads four bytes from `at` as a big-endian value, so 00 00 00 0D gives 13. decode_png checks the
// length before each read.
std::uint32_t read_be32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return std::uint32_t(bytes[at]) << 24 | std::uint32_t(bytes[at + 1]) << 16 | std::uint32_t(bytes[at + 2]) << 8 |
         std::uint32_t(bytes[at + 3]);
}

// Boolean text for recorded call lines, as in `set_visible <id> true`.
const char* on_off(bool value) {
  return value ? "true" : "false";
}

}  // namespace

// An icon handle: every change is recorded and queued to the main thread.
class FakeShell::FakeTray final : public TrayIcon {
 public:
  // Holds only the shell pointer and the id; the icon's state sits in the shell's tray_states_
  // under that id.
  FakeTray(FakeShell* shell, std::string id) : shell_(shell), id_(std::move(id)) {}

  const std::string& id() const override { return id_; }
  AppHandle& app_handle() override { return *shell_; }

  // An image that check_image refuses returns before change runs, so nothing is recorded for it.
  Status set_icon(Image image) override {
    if (auto s = check_image(image); !s) return s;
    return change(fmt::format("set_icon {} {}x{}", id_, image.width, image.height),
                  [image = std::move(image)](FakeTrayState& t) { t.icon = image; });
  }
  Status set_icon_as_template(bool is_template) override {
    return change(fmt::format("set_icon_as_template {} {}", id_, on_off(is_template)),
                  [is_template](FakeTrayState& t) { t.icon_as_template = is_template; });
  }
  Status set_visible(bool visible) override {
    return change(fmt::format("set_visible {} {}", id_, on_off(visible)),
                  [visible](FakeTrayState& t) { t.visible = visible; });
  }

 private:
  // Records the call on the calling thread, then applies it on the main thread. The closure copies
  // the shell pointer and the id instead of capturing this. The call stays recorded even when the
  // state is gone and TRAY_NOT_FOUND comes back.
  Status change(std::string call, std::function<void(FakeTrayState&)> apply) {
    FakeShell* shell = shell_;
    std::string id = id_;
    shell->record(std::move(call));
    return change_on_main(*shell, [shell, id, apply]() -> Status {
      auto it = shell->tray_states_.find(id);
      if (it == shell->tray_states_.end()) return err(TRAY_NOT_FOUND);
      apply(it->second);
      return {};
    });
  }

  FakeShell* shell_;
  std::string id_;
};

Result<std::shared_ptr<TrayIcon>> FakeShell::build_tray_icon(TrayIconConfig config) {
  // Recorded before the main-thread work, so a refused build is recorded as well.
  record("build_tray_icon " + config.id);
  auto built = query_on_main<std::string>(*this, [this, config = std::move(config)]() mutable -> Result<std::string> {
    // A duplicate id and a bad icon are both checked before anything is stored, so a refusal
    // changes neither tray_states_ nor trays_.
    if (trays_.contains(config.id)) return err(fmt::format("a status-bar icon with id `{}` already exists", config.id));
    if (config.icon) {
      if (auto s = check_image(*config.icon); !s) return Error{s.error()};
    }
    FakeTrayState t;
    t.id = config.id;
    t.icon = std::move(config.icon);
    t.tooltip = std::move(config.tooltip);
    t.menu = std::move(config.menu);
    t.icon_as_template = config.icon_as_template;
    t.menu_on_left_click = config.menu_on_left_click;
    tray_states_.insert_or_assign(t.id, t);
    trays_.add(std::make_shared<FakeTray>(this, t.id), std::move(config.on_menu_event),
               std::move(config.on_tray_icon_event));
    return t.id;
  });
  if (!built) return Error{built.error()};
  // The handle made inside the closure is fetched by the id that the closure returned.
  return trays_.find(*built);
}

// Reads only the signature and IHDR. The image gets the header's size with zeroed RGBA pixels, so
// a 16x16 header gives 1024 zero bytes.
Result<Image> FakeShell::decode_png(std::span<const std::uint8_t> png) {
  if (png.size() < 8 || !std::equal(std::begin(PNG_SIGNATURE), std::end(PNG_SIGNATURE), png.begin())) {
    return err("not a PNG image");
  }
  // The first chunk: length 13, type IHDR, then width and height.
  if (png.size() < 8 + 8 + 13 || read_be32(png, 8) != 13 ||
      std::string_view(reinterpret_cast<const char*>(&png[12]), 4) != "IHDR") {
    return err("the PNG image has no header");
  }
  const std::uint32_t width = read_be32(png, 16);
  const std::uint32_t height = read_be32(png, 20);
  // Anything above 2^28 pixels is refused, which caps the pixel buffer at 2^30 bytes.
  if (width == 0 || height == 0 || width > 0x7fffffffu || height > 0x7fffffffu ||
      std::uint64_t(width) * height > (std::uint64_t(1) << 28)) {
    return err(fmt::format("the PNG image's size {}x{} is out of range", width, height));
  }
  Image image;
  image.width = width;
  image.height = height;
  image.rgba.assign(std::size_t(width) * height * 4, 0);
  return image;
}

std::optional<FakeTrayState> FakeShell::tray_state(std::string_view id) {
  std::optional<FakeTrayState> out;
  // The closure writes `out` by reference, so the result relies on the closure having run by the
  // time on_main returns.
  on_main([&] {
    auto it = tray_states_.find(id);
    if (it != tray_states_.end()) out = it->second;
  });
  return out;
}

void FakeShell::menu_event(std::string item_id) {
  on_main([&] { trays_.deliver_menu_event(*this, MenuEvent{item_id}); });
}

void FakeShell::tray_event(TrayIconEvent event) {
  on_main([&] { trays_.deliver_icon_event(event); });
}

void FakeShell::tray_click(std::string_view id, MouseButton button) {
  on_main([&] {
    auto it = tray_states_.find(id);
    // An unknown id sends no events.
    if (it == tray_states_.end()) return;
    // Copied so that the fields read after the handlers run do not depend on the map entry.
    const FakeTrayState state = it->second;
    TrayIconEvent event;
    event.kind = TrayIconEventKind::Click;
    event.id = state.id;
    event.button = button;
    event.button_state = MouseButtonState::Pressed;
    trays_.deliver_icon_event(event);
    // Example: a left click on an icon with a menu but with menu_on_left_click false does not open
    // the menu, and gets Pressed then Released.
    const bool opens_menu =
        state.menu && (button == MouseButton::Right || (button == MouseButton::Left && state.menu_on_left_click));
    if (opens_menu) {
      record("open_menu " + state.id);
      // A click that opens the menu sends no Released event.
      return;
    }
    event.button_state = MouseButtonState::Released;
    trays_.deliver_icon_event(event);
  });
}

}  // namespace quillet_lib::shell::fake
