#include "sink.h"

#include <cstring>

namespace {

RecordingSink* SinkOf(uint64_t u1) { return reinterpret_cast<RecordingSink*>(u1); }

int32_t EmitUnit(uint16_t unit, uint64_t u1, uint64_t) {
  if (!SinkOf(u1)->recordCalls) {
    SinkOf(u1)->OnUnit(unit);
    return 0;
  }
  uint64_t a[1] = {unit};
  return SinkOf(u1)->OnCall(SO_EMIT_UNIT, a, 1, nullptr, nullptr);
}
int32_t EmitControl(uint32_t code, uint64_t u1, uint64_t) {
  uint64_t a[1] = {code};
  return SinkOf(u1)->OnCall(SO_EMIT_CONTROL, a, 1, nullptr, nullptr);
}
int32_t EmitMark(uint16_t kind, uint32_t zero, uint64_t u1, uint64_t) {
  uint64_t a[2] = {kind, zero};
  return SinkOf(u1)->OnCall(SO_EMIT_MARK, a, 2, nullptr, nullptr);
}
int32_t EmitMarkAlias(uint16_t kind, uint32_t zero, uint64_t u1, uint64_t) {
  uint64_t a[2] = {kind, zero};
  return SinkOf(u1)->OnCall(SO_EMIT_MARK_ALIAS, a, 2, nullptr, nullptr);
}
int32_t EmitValue(const void* value, uint64_t u1, uint64_t) {
  return SinkOf(u1)->OnCall(SO_EMIT_VALUE, nullptr, 0, value, nullptr);
}
int32_t FieldListStart(uint64_t u1, uint64_t) {
  return SinkOf(u1)->OnCall(SO_FIELD_LIST_START, nullptr, 0, nullptr, nullptr);
}
int32_t FieldListEnd(uint64_t u1, uint64_t) {
  return SinkOf(u1)->OnCall(SO_FIELD_LIST_END, nullptr, 0, nullptr, nullptr);
}
int32_t TextValueStart(uint64_t u1, uint64_t) {
  return SinkOf(u1)->OnCall(SO_TEXT_VALUE_START, nullptr, 0, nullptr, nullptr);
}
int32_t SectionKind(uint32_t kind, uint32_t a1, uint32_t a2, uint64_t u1, uint64_t) {
  uint64_t a[3] = {kind, a1, a2};
  return SinkOf(u1)->OnCall(SO_SECTION_KIND, a, 3, nullptr, nullptr);
}
int32_t SectionTitle(const char* title, uint64_t u1, uint64_t) {
  return SinkOf(u1)->OnCall(SO_SECTION_TITLE, nullptr, 0, nullptr, title);
}
int32_t Abort(uint32_t code, uint64_t u1, uint64_t) {
  uint64_t a[1] = {code};
  return SinkOf(u1)->OnCall(SO_ABORT, a, 1, nullptr, nullptr);
}
int32_t LabelOpen(uint32_t kind, uint32_t run, const uint32_t* label, uint64_t u1, uint64_t) {
  uint64_t a[3] = {kind, run, label != nullptr ? *label : 0};
  return SinkOf(u1)->OnCall(SO_LABEL_OPEN, a, 3, nullptr, nullptr);
}
int32_t LabelClose(uint32_t kind, uint32_t run, uint64_t u1, uint64_t) {
  uint64_t a[2] = {kind, run};
  return SinkOf(u1)->OnCall(SO_LABEL_CLOSE, a, 2, nullptr, nullptr);
}
int32_t SetInfoValue(uint32_t code, uint32_t value, uint32_t a1, uint32_t a2, uint64_t u1,
                     uint64_t) {
  uint64_t a[4] = {code, value, a1, a2};
  return SinkOf(u1)->OnCall(SO_SET_INFO_VALUE, a, 4, nullptr, nullptr);
}
int32_t FieldHead(uint32_t width, uint32_t caption, uint32_t third, uint64_t u1, uint64_t) {
  uint64_t a[3] = {width, caption, third};
  return SinkOf(u1)->OnCall(SO_FIELD_HEAD, a, 3, nullptr, nullptr);
}
int32_t FieldTraits(uint32_t display, uint32_t flags, uint32_t type, uint64_t u1, uint64_t) {
  uint64_t a[3] = {display, flags, type};
  return SinkOf(u1)->OnCall(SO_FIELD_TRAITS, a, 3, nullptr, nullptr);
}

template <typename F>
void (*R(F f))(void) {
  return reinterpret_cast<void (*)(void)>(f);
}

}  // namespace

void RecordingSink::Attach(const FilterApi& api, FilterHandle instance) {
  api.setUser(reinterpret_cast<uint64_t>(this), 0, instance);
  api.setSoRtn(SO_EMIT_UNIT, R(&EmitUnit), instance);
  api.setSoRtn(SO_EMIT_CONTROL, R(&EmitControl), instance);
  api.setSoRtn(SO_EMIT_MARK_ALIAS, R(&EmitMarkAlias), instance);
  api.setSoRtn(SO_EMIT_MARK, R(&EmitMark), instance);
  api.setSoRtn(SO_EMIT_VALUE, R(&EmitValue), instance);
  api.setSoRtn(SO_FIELD_LIST_START, R(&FieldListStart), instance);
  api.setSoRtn(SO_FIELD_LIST_END, R(&FieldListEnd), instance);
  api.setSoRtn(SO_SECTION_KIND, R(&SectionKind), instance);
  api.setSoRtn(SO_SECTION_TITLE, R(&SectionTitle), instance);
  api.setSoRtn(SO_ABORT, R(&Abort), instance);
  api.setSoRtn(SO_LABEL_OPEN, R(&LabelOpen), instance);
  api.setSoRtn(SO_LABEL_CLOSE, R(&LabelClose), instance);
  api.setSoRtn(SO_SET_INFO_VALUE, R(&SetInfoValue), instance);
  api.setSoRtn(SO_FIELD_HEAD, R(&FieldHead), instance);
  api.setSoRtn(SO_FIELD_TRAITS, R(&FieldTraits), instance);
  api.setSoRtn(SO_TEXT_VALUE_START, R(&TextValueStart), instance);
}

void RecordingSink::FinishField() {
  FieldValue v = pending_;
  if (!valueSet_) {
    if (!units_.empty()) {
      v.kind = FieldValue::Text;
      v.text = units_;
    } else {
      v.kind = FieldValue::Empty;
    }
  }
  if (fieldIndex_ == 0) current_.nameParts.push_back(units_);
  if (fieldIndex_ < kFieldCount) current_.fields[fieldIndex_] = v;
  ++fieldIndex_;
  units_.clear();
  textStarted_ = false;
  valueSet_ = false;
  pending_ = FieldValue{};
}

int32_t RecordingSink::OnCall(int number, const uint64_t* args, int nargs, const void* ptr,
                              const char* text) {
  // With recordCalls off (the listing path) no call record is made at all.
  SinkCall* call = nullptr;
  if (recordCalls) {
    call = &calls.emplace_back();
    call->number = number;
    for (int i = 0; i < nargs && i < 4; ++i) call->args[i] = args[i];
    if (text != nullptr) call->text = text;
  }
  int32_t answer = 0;
  switch (number) {
    case SO_SECTION_TITLE:
      sectionTitle = text != nullptr ? text : "";
      break;
    case SO_FIELD_HEAD:
      decl_ = FieldDecl{static_cast<uint32_t>(args[0]), static_cast<uint32_t>(args[1]),
                        static_cast<uint32_t>(args[2]), 0, 0, 0};
      break;
    case SO_FIELD_TRAITS:
      decl_.display = static_cast<uint32_t>(args[0]);
      decl_.flags = static_cast<uint32_t>(args[1]);
      decl_.valueType = static_cast<uint32_t>(args[2]);
      fields.push_back(decl_);
      break;
    case SO_TEXT_VALUE_START:
      textStarted_ = true;
      break;
    case SO_EMIT_UNIT:
      OnUnit(static_cast<uint16_t>(args[0]));
      break;
    case SO_LABEL_OPEN:
      pending_.labelled = true;
      pending_.run = static_cast<uint32_t>(args[1]);
      pending_.label = static_cast<uint32_t>(args[2]);
      break;
    case SO_EMIT_VALUE: {
      uint32_t type = fieldIndex_ < static_cast<int>(fields.size())
                          ? fields[fieldIndex_].valueType
                          : 0x20001u;
      valueSet_ = true;
      if (type == 0x10004u) {
        TimeRecord t;
        std::memcpy(&t, ptr, sizeof t);
        pending_.kind = FieldValue::Time;
        pending_.time = t.ticks;
        if (call != nullptr) call->value.assign(static_cast<const uint8_t*>(ptr),
                                           static_cast<const uint8_t*>(ptr) + sizeof t);
      } else if (type == 0x10013u) {
        std::memcpy(&pending_.key, ptr, sizeof(ItemKey));
        pending_.kind = FieldValue::Key;
        if (call != nullptr) call->value.assign(static_cast<const uint8_t*>(ptr),
                                           static_cast<const uint8_t*>(ptr) + sizeof(ItemKey));
      } else {
        std::memcpy(&pending_.number, ptr, 4);
        pending_.kind = FieldValue::Number;
        if (call != nullptr) call->value.assign(static_cast<const uint8_t*>(ptr),
                                           static_cast<const uint8_t*>(ptr) + 4);
      }
      break;
    }
    case SO_EMIT_CONTROL:
      if (args[0] == 13) FinishField();
      break;
    case SO_EMIT_MARK:
    case SO_EMIT_MARK_ALIAS:
      if (args[0] == 5) {
        FinishField();
        ++itemCount;
        if (onItem) onItem(current_);
        if (keepItems) items.push_back(std::move(current_));
        current_ = ListedItem{};
        fieldIndex_ = 0;
        if (pauseEvery != 0 && ++sinceItemPause_ >= pauseEvery) {
          sinceItemPause_ = 0;
          answer = 1;
        }
      } else if (args[0] == 2) {
        ++endMarks;
      }
      break;
    case SO_ABORT:
      ++abortCalls;
      lastAbortCode = static_cast<uint32_t>(args[0]);
      break;
    default:
      break;
  }
  return answer;
}

std::string Utf8FromUtf16(const std::u16string& units) {
  // At most three bytes per unit (a surrogate pair takes four for two).
  std::string out(units.size() * 3, '\0');
  char* o = out.data();
  for (size_t i = 0; i < units.size(); ++i) {
    uint32_t c = units[i];
    if (c < 0x80) {
      *o++ = static_cast<char>(c);
      continue;
    }
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x800) {
      *o++ = static_cast<char>(0xC0 | (c >> 6));
      *o++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      *o++ = static_cast<char>(0xE0 | (c >> 12));
      *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *o++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
      *o++ = static_cast<char>(0xF0 | (c >> 18));
      *o++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *o++ = static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  out.resize(static_cast<size_t>(o - out.data()));
  return out;
}
