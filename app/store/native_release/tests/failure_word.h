// The failure word a call throws, "" when it returns, or "other: <what>" for any other exception.
#pragma once

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

namespace kova::native_release::testing {

template <typename Call>
std::string failureWordOf(Call&& call) {
    try {
        call();
        return "";
    } catch (const nlohmann::json::exception& error) {
        return std::string("json library: ") + error.what();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
}

}  // namespace kova::native_release::testing
