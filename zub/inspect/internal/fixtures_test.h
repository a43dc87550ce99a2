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

// Turns JSON text into a value for a test's input. The function returns a value, so it cannot use
// the fatal ASSERT checks, which need a void function; text that does not decode is recorded as a
// failure and the caller goes on with a default value. The error is read only when the check
// fails, because the streamed message is evaluated only then.
inline base::json::Value Parse(std::string_view json) {
  auto v = base::json::Decode(json);
  EXPECT_TRUE(v) << v.error().Message() << " in " << json;
  return v.value_or(base::json::Value());
}

// Writes a record through the same encoder the program uses, whether its form comes from a
// JSONFields list, as with Color, or from its own Codec, as with ColorIndex. A record that cannot
// be encoded marks the test failed and gives the empty text. JSONOrEmpty returns that same text
// for an absent record, so there the recorded failure is what tells the two apart.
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

// Runs a python script over the inputs and returns its answers, with answer i belonging to input
// i. The pairing rests on position alone, so the script must print exactly one line for each
// input, including those it rejects: the base64 script prints "none" and moves on. A line too many
// or too few shifts the answers after it. The result has as many entries as inputs, whatever the
// script printed.
inline std::vector<std::string> RunPython(std::string_view script, const std::vector<std::string>& inputs) {
  testutil::TempDir dir;
  testutil::WriteFileOrDie(dir / "oracle.py", script);
  std::string lines;
  // The line break is the only separator, so an input must not contain one itself, or python would
  // read it as two inputs. An empty input still takes up a line and still needs an answer. The
  // doubles written by Exact and the base64 texts keep to this.
  for (const std::string& input : inputs) lines += input + "\n";
  testutil::WriteFileOrDie(dir / "input.txt", lines);
  // The command runs inside the temporary directory, which is why the script and its input are
  // named without a path, and both must be written before this point. The input comes in through a
  // redirection, so scripts read sys.stdin and need no arguments.
  const std::string out = testutil::MustRun("/usr/bin/python3 oracle.py < input.txt", dir.path());
  std::vector<std::string> answers;
  std::istringstream stream(out);
  // A line break at the very end of the output does not produce an extra empty answer, while an
  // empty line in the middle is kept as an answer and holds its position.
  for (std::string line; std::getline(stream, line);) answers.push_back(line);
  // A wrong number of answers fails the test but does not stop it, and the message shows the whole
  // output, which helps to find where the script went out of step.
  EXPECT_EQ(answers.size(), inputs.size()) << out;
  // Callers index the answers up to inputs.size() without checking, so the list is brought to that
  // length even after the failure above. With 10 inputs and 8 answers, the last two become empty
  // strings and simply fail to match; surplus answers are cut off.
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

// What python expects of the style records of a document's JSON (colours as
// "hex8 rgba", opacities in percent), written from their description; needs
// kNumberRules before it.
inline constexpr std::string_view kStyleRules = R"PY(
import json, sys, zipfile, os

def isnum(x):
    return isinstance(x, (int, float)) and not isinstance(x, bool)

def color(c):
    if not isinstance(c, dict):
        return None
    comps = [c.get(k) for k in ('red', 'green', 'blue', 'alpha')]
    if not all(isnum(x) for x in comps):
        return None
    return comps

def text(comps):
    b = [byte(x) for x in comps]
    return '#%02X%02X%02X%02X' % tuple(b) + ' ' + 'rgba(%d,%d,%d,%s)' % (b[0], b[1], b[2], alpha_text(comps[3]))

def enabled(entries):
    return [e for e in entries if isinstance(e, dict) and e.get('isEnabled') is True][::-1]

def opacity(e, default=100):
    cs = e.get('contextSettings')
    o = cs.get('opacity') if isinstance(cs, dict) else None
    return o * 100 if isnum(o) else default

def stops(g):
    # the stop colours, or None when a stop's colour object is incomplete
    if not isinstance(g, dict):
        return None
    out = []
    for s in g.get('stops') if isinstance(g.get('stops'), list) else []:
        if not isinstance(s, dict):
            continue
        if isinstance(s.get('color'), dict):
            c = color(s['color'])
            if c is None:
                return None
            out.append(text(c))
        else:
            out.append(None)
    return out

def paint(e, default_gradient):
    ft = e.get('fillType') if isnum(e.get('fillType')) else 0
    c = color(e.get('color'))
    g = stops(e.get('gradient')) if ft == 1 else None
    if ft == 1 and g is None and c is not None and default_gradient:
        g = [text(c[:3] + [0]), text(c)]
    return {'color': text(c) if ft == 0 and c is not None else None, 'stops': g, 'opacity': opacity(e)}

def style(s, shared=False):
    out = {}
    for key, default_gradient in (('fills', True), ('borders', False)):
        if isinstance(s.get(key), list):
            out[key] = [paint(e, default_gradient) for e in enabled(s[key])]
    for key in ('shadows', 'innerShadows'):
        if isinstance(s.get(key), list):
            out[key] = [{'color': text(color(e.get('color'))) if color(e.get('color')) else None,
                         'opacity': opacity(e)} for e in enabled(s[key])]
    return out

def shared_style(o):
    local = o if o['_class'] == 'sharedStyle' else o.get('localSharedStyle')
    if not isinstance(local, dict):
        return None
    value = local.get('value') if isinstance(local.get('value'), dict) else {}
    out = style(value)
    out['styleName'] = local.get('name') if isinstance(local.get('name'), str) else ''
    out['opacity'] = opacity(value, 0)
    return out

def text_layer(o):
    runs = o.get('attributedString', {}).get('attributes') if isinstance(o.get('attributedString'), dict) else None
    ts = o.get('style', {}).get('textStyle') if isinstance(o.get('style'), dict) else None
    if not isinstance(ts, dict) or not isinstance(runs, list) or not runs or not isinstance(runs[0], dict):
        return None
    a = runs[0].get('attributes') if isinstance(runs[0].get('attributes'), dict) else {}
    f = a.get('MSAttributedStringFontAttribute', {})
    f = f.get('attributes', {}) if isinstance(f, dict) else {}
    c = color(a.get('MSAttributedStringColorAttribute'))
    return {'fontName': f.get('name') if isinstance(f.get('name'), str) else None,
            'color': text(c) if c else None}

def export_formats(o):
    out = []
    for e in o['exportFormats']:
        if not isinstance(e, dict):
            continue
        n, s = e.get('namingScheme'), e.get('scale')
        out.append([e.get('fileFormat') if isinstance(e.get('fileFormat'), str) else '',
                    e.get('name') if isinstance(e.get('name'), str) else '',
                    '%d' % int(n) if isnum(n) else '', '%.2g' % s if isnum(s) else ''])
    return out
)PY";

}  // namespace zub::inspect::internal
