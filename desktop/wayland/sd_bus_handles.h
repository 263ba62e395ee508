/*
 * Smart-pointer deleters and an error holder for sd-bus objects, so each handle is released
 * exactly once when its owner goes out of scope.
 */
#pragma once
// RAII for the sd-bus handles the Wayland backend holds.

#include <systemd/sd-bus.h>

#include <cstring>
#include <memory>
#include <string>

namespace lumenbrook::sdbus {

struct BusDeleter {
  // Flushes any queued outgoing messages before closing the connection and dropping the reference.
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageDeleter {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
struct SlotDeleter {
  void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
};
using Bus = std::unique_ptr<sd_bus, BusDeleter>;
using Message = std::unique_ptr<sd_bus_message, MessageDeleter>;
using Slot = std::unique_ptr<sd_bus_slot, SlotDeleter>;

class Error {
 public:
  Error() = default;
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;
  ~Error() { sd_bus_error_free(&error_); }
  sd_bus_error* get() { return &error_; }
  // Prefers the human-readable message, then the error name, and falls back to the negative errno
  // that sd-bus calls return.
  std::string text(int r) const {
    if (error_.message) return error_.message;
    if (error_.name) return error_.name;
    return std::strerror(-r);
  }

 private:
  sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

}  // namespace lumenbrook::sdbus
