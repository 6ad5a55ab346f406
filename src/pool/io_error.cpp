/*
 * Turns error codes into errors, adding "(os error n)" only for the system and generic categories;
 * others keep their message alone.
 */
#include "pool/io_error.hpp"

#include <asio/error.hpp>

namespace norvel::pool {

Error io_error(const std::error_code& ec) {
  if (ec.category() == asio::error::get_system_category() || ec.category() == std::generic_category()) {
    return Error::fmt("{} (os error {})", ec.message(), ec.value());
  }
  return Error(ec.message());
}

}  // namespace norvel::pool
