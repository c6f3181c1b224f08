// One place for the Asio headers and the spellings that moved between Asio releases.
#pragma once
#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#if __has_include(<asio/as_tuple.hpp>)
#include <asio/as_tuple.hpp>
namespace valko::aio {
using asio::as_tuple;
}
#else
#include <asio/experimental/as_tuple.hpp>
namespace valko::aio {
using asio::experimental::as_tuple;
}
#endif

namespace valko::aio {
using asio::awaitable;
using asio::use_awaitable;
inline constexpr auto use_tuple = as_tuple(asio::use_awaitable);
}  // namespace valko::aio
