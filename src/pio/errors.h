#pragma once

#include <string_view>

#include "base/error.h"

namespace corvane::pio {

// One line feed: printing with a new line appends exactly these bytes.
inline constexpr std::string_view NewLine = "\n";

inline const corvane::Error ErrCanceled{"canceled"};  // a hijacker cancelled the print
inline const corvane::Error ErrSkipped{"skipped"};    // nothing produced bytes for the value
inline const corvane::Error ErrMarshalNotResponsible{"this marshaler is not responsible for this type of data"};
inline const corvane::Error ErrMarshalNotFound{"no marshaler found for this type of dat"};

}  // namespace corvane::pio
