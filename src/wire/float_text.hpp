#pragma once

#include <string>

// Decimal text of floating-point numbers as the wire format and the reader's messages need it.
namespace varnhold::wire {

// Appends a 32-bit float as JSON in its shortest round-trip digits: plain notation for magnitudes from
// 0.00001 up to below 1e16 with ".0" on integral values ("1.0", "0.7"), otherwise scientific notation
// without plus sign or zero padding ("1e16", "1.5e-6"). Infinite and NaN values have no JSON form and are
// written as null.
void append_json_float(std::string& out, float value);

// A double in plain notation (never an exponent), shortest round-trip digits, with ".0" when it has no
// fraction: "1000.0", "1.5", "100000000000000000000.0". Used to name numbers in messages.
std::string plain_double_text(double value);

}  // namespace varnhold::wire
