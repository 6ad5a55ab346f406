# Writes a C++ source holding every PEM certificate of CERT_DIR (*.crt) as the
# compiled-in public root set. Run at build time: cmake -DCERT_DIR=... -DOUT=... -P
file(GLOB certs "${CERT_DIR}/*.crt")
list(SORT certs)
list(LENGTH certs count)
if(count EQUAL 0)
  message(FATAL_ERROR "no root certificates in ${CERT_DIR}")
endif()
set(body "")
foreach(cert ${certs})
  file(READ "${cert}" pem)
  string(FIND "${pem}" ")PEM\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${cert} cannot be embedded as a raw string")
  endif()
  get_filename_component(name "${cert}" NAME)
  string(APPEND body "    // ${name}\n    R\"PEM(${pem})PEM\",\n")
endforeach()
file(WRITE "${OUT}.tmp"
"// Generated at build time from ${CERT_DIR}; do not edit.
#include <iterator>
#include <string_view>
#include <vector>

namespace norvel::pool {

std::vector<std::string_view> public_root_pems();

namespace {
constexpr std::string_view kPublicRoots[] = {
${body}};
}  // namespace

std::vector<std::string_view> public_root_pems() {
  return {std::begin(kPublicRoots), std::end(kPublicRoots)};
}

}  // namespace norvel::pool
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
