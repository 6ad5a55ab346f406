// Transport errors as error values.
#pragma once

#include <system_error>

#include "base/error.hpp"

namespace norvel::pool {

// An operating-system error reads "<text> (os error <n>)", so that every such
// failure is recognisably an I/O failure to the transient-error test; other
// errors (end of stream, TLS) keep their own text.
Error io_error(const std::error_code& ec);

}  // namespace norvel::pool
