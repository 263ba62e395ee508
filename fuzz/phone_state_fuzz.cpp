// PhoneState::decode on arbitrary file contents (a damaged or edited phone.json).
//
// Checks: a state that reads keeps what a login needs (32-byte keys, a 32-hex-digit
// fingerprint, an address with a port), writes again, reads back equal and writes the same
// text the second time.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "phone/phone_state.h"

using namespace lumenbrook;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string where = "the fuzzed state";
  auto state =
      PhoneState::decode(std::string_view(reinterpret_cast<const char*>(data), size), where);
  if (!state) {
    LB_FUZZ_CHECK(state.error().find(where) != std::string::npos);
    return 0;
  }
  for (const PairedHost& h : state->hosts()) {
    LB_FUZZ_CHECK(h.identityKey.size() == 32 && h.psk.size() == 32);
    LB_FUZZ_CHECK(h.fingerprint.size() == 32);
    LB_FUZZ_CHECK(!h.address.host.empty() && h.address.port != 0);
  }

  auto text = state->encoded();
  LB_FUZZ_CHECK(text.ok());
  auto back = PhoneState::decode(*text, where);
  LB_FUZZ_CHECK(back.ok() && *back == *state);
  auto again = back->encoded();
  LB_FUZZ_CHECK(again.ok() && *again == *text);
  return 0;
}
