// Field values of a listed item, made by hand for the writer tests.
#pragma once

#include <cstdint>
#include <string>

#include "session/sink.h"

inline FieldValue Text(const std::u16string& s) {
  FieldValue f;
  f.kind = FieldValue::Text;
  f.text = s;
  return f;
}
inline FieldValue Number(uint32_t v) {
  FieldValue f;
  f.kind = FieldValue::Number;
  f.number = v;
  return f;
}
inline FieldValue Time(double ticks) {
  FieldValue f;
  f.kind = FieldValue::Time;
  f.time = ticks;
  return f;
}
inline FieldValue Key(uint32_t nid) {
  FieldValue f;
  f.kind = FieldValue::Key;
  f.key = ItemKey{16, 0, nid};
  return f;
}
