// What the inspection tests share: documents from JSON text, records as JSON
// text, and the python3 oracle (a script that reads one input per line and
// prints one answer per line).
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/decode.h"
#include "base/json/record.h"
#include "testutil/testutil.h"

namespace zub::inspect::internal {

inline base::json::Value Parse(std::string_view json) {
  auto v = base::json::Decode(json);
  EXPECT_TRUE(v) << v.error().Message() << " in " << json;
  return v.value_or(base::json::Value());
}

template <class T>
std::string JSON(const T& record) {
  auto text = base::json::EncodeRecord(record);
  EXPECT_TRUE(text) << text.error().Message();
  return text.value_or("");
}

// The JSON of a record that a reader may not make; "" stands for none.
template <class T>
std::string JSONOrEmpty(const std::optional<T>& record) {
  return record ? JSON(*record) : "";
}

inline std::vector<std::string> RunPython(std::string_view script, const std::vector<std::string>& inputs) {
  testutil::TempDir dir;
  testutil::WriteFileOrDie(dir / "oracle.py", script);
  std::string lines;
  for (const std::string& input : inputs) lines += input + "\n";
  testutil::WriteFileOrDie(dir / "input.txt", lines);
  const std::string out = testutil::MustRun("/usr/bin/python3 oracle.py < input.txt", dir.path());
  std::vector<std::string> answers;
  std::istringstream stream(out);
  for (std::string line; std::getline(stream, line);) answers.push_back(line);
  EXPECT_EQ(answers.size(), inputs.size()) << out;
  answers.resize(inputs.size());
  return answers;
}

// The rules of the inspection numbers, written from their description.
inline constexpr std::string_view kNumberRules = R"PY(
import decimal, math

def general(x):
    # shortest digits (repr), laid out plain for exponents -4 to 5
    sign, digits, exp = decimal.Decimal(repr(x)).as_tuple()
    digits = list(digits)
    while len(digits) > 1 and digits[-1] == 0:
        digits.pop()
        exp += 1
    e10 = len(digits) - 1 + exp
    ds = ''.join(map(str, digits))
    if -4 <= e10 <= 5:
        if e10 >= 0:
            text = ds + '0' * (e10 + 1 - len(ds)) if len(ds) <= e10 + 1 else ds[:e10 + 1] + '.' + ds[e10 + 1:]
        else:
            text = '0.' + '0' * (-e10 - 1) + ds
    else:
        text = ds[0] + ('.' + ds[1:] if len(ds) > 1 else '') + 'e' + ('-' if e10 < 0 else '+') + '%02d' % abs(e10)
    return ('-' if sign else '') + text

def decimal_count(x):
    if math.isinf(x) or x == math.floor(x):
        return 0
    t = general(x)
    return len(t) - t.index('.') - 1 if '.' in t else 0

def round_(x):
    if decimal_count(x) <= 2:
        return x
    return float(decimal.Decimal(x).to_integral_value(rounding=decimal.ROUND_HALF_UP))

def for_inspection(x):
    return float(math.trunc(round_(x) * 100)) / 100

def byte(c):
    return int(min(max(c, 0.0), 1.0) * 255 + 0.5)

def alpha_text(a):
    return '%.f' % a if a == math.floor(a) else '%.2f' % a
)PY";

}  // namespace zub::inspect::internal
