#pragma once
// Mesa unloads its OpenGL driver before the leak check runs at exit, which leaves the driver's
// own allocations without a module name the suppressions could match. Tests that made a GL
// context keep the driver's libraries loaded to the end.

#include <dlfcn.h>
#include <link.h>

#include <string>
#include <string_view>
#include <vector>

namespace lumenbrook::testing {

inline void keepGlDriversLoaded() {
  std::vector<std::string> names;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* out) {
        const std::string_view name = info->dlpi_name ? info->dlpi_name : "";
        for (std::string_view part : {"_dri.so", "libgallium", "libLLVM", "libGLX_mesa", "libglapi"}) {
          if (name.find(part) != std::string_view::npos) {
            static_cast<std::vector<std::string>*>(out)->emplace_back(name);
            break;
          }
        }
        return 0;
      },
      &names);
  // Outside the iteration: dlopen takes the loader's lock. The handles are never closed.
  for (const std::string& name : names) (void)dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

}  // namespace lumenbrook::testing
