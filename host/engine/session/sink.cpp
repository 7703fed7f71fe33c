#include "session/sink.h"

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "streams/host_streams.h"

namespace {

RecordingSink* SinkOf(uint64_t u1) { return reinterpret_cast<RecordingSink*>(u1); }

[[gnu::noinline]] int32_t EmitUnitSlow(uint16_t unit, RecordingSink* sink) {
  if (!sink->recordCalls) {
    sink->OnUnitSlow(unit);
    return 0;
  }
  uint64_t a[1] = {unit};
  return sink->OnCall(SO_EMIT_UNIT, a, 1, nullptr, nullptr);
}

int32_t EmitUnit(uint16_t unit, uint64_t u1, uint64_t) {
  RecordingSink* sink = SinkOf(u1);
  if (!sink->recordCalls && sink->AppendUnit(unit)) return 0;
  return EmitUnitSlow(unit, sink);
}
int32_t EmitControl(uint32_t code, uint64_t u1, uint64_t) {
  if (!SinkOf(u1)->recordCalls) {
    SinkOf(u1)->OnControl(code);
    return 0;
  }
  uint64_t a[1] = {code};
  return SinkOf(u1)->OnCall(SO_EMIT_CONTROL, a, 1, nullptr, nullptr);
}
int32_t EmitMark(uint16_t kind, uint32_t zero, uint64_t u1, uint64_t) {
  if (!SinkOf(u1)->recordCalls) return SinkOf(u1)->OnMark(kind);
  uint64_t a[2] = {kind, zero};
  return SinkOf(u1)->OnCall(SO_EMIT_MARK, a, 2, nullptr, nullptr);
}
int32_t EmitMarkAlias(uint16_t kind, uint32_t zero, uint64_t u1, uint64_t) {
  if (!SinkOf(u1)->recordCalls) return SinkOf(u1)->OnMark(kind);
  uint64_t a[2] = {kind, zero};
  return SinkOf(u1)->OnCall(SO_EMIT_MARK_ALIAS, a, 2, nullptr, nullptr);
}
int32_t EmitValue(const void* value, uint64_t u1, uint64_t) {
  if (!SinkOf(u1)->recordCalls) {
    SinkOf(u1)->OnValue(value);
    return 0;
  }
  return SinkOf(u1)->OnCall(SO_EMIT_VALUE, nullptr, 0, value, nullptr);
}
int32_t FieldListStart(uint64_t u1, uint64_t) {
  return SinkOf(u1)->OnCall(SO_FIELD_LIST_START, nullptr, 0, nullptr, nullptr);
}
int32_t FieldListEnd(uint64_t u1, uint64_t) {
  return SinkOf(u1)->OnCall(SO_FIELD_LIST_END, nullptr, 0, nullptr, nullptr);
}
int32_t TextValueStart(uint64_t u1, uint64_t) {
  if (!SinkOf(u1)->recordCalls) {
    SinkOf(u1)->OnTextValueStart();
    return 0;
  }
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
  if (!SinkOf(u1)->recordCalls) {
    SinkOf(u1)->OnLabelOpen(run, label != nullptr ? *label : 0);
    return 0;
  }
  uint64_t a[3] = {kind, run, label != nullptr ? *label : 0};
  return SinkOf(u1)->OnCall(SO_LABEL_OPEN, a, 3, nullptr, nullptr);
}
int32_t LabelClose(uint32_t kind, uint32_t run, uint64_t u1, uint64_t) {
  if (!SinkOf(u1)->recordCalls) return 0;  // nothing to do but the record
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

void RecordingSink::OnUnitSlow(uint16_t unit) {
  size_t count = UnitCount();
  units_.resize(units_.empty() ? 512 : units_.size() * 2);
  unitEnd_ = units_.data() + count;
  unitLimit_ = units_.data() + units_.size();
  *unitEnd_++ = static_cast<char16_t>(unit);
}

void RecordingSink::AddNamePart(const char16_t* units, size_t count) {
  // The string of the same part of the item before, or a spare one, takes
  // the part's text in its buffer.
  std::vector<std::u16string>& parts = current_.nameParts;
  if (partsUsed_ < parts.size()) {
    parts[partsUsed_++].assign(units, count);
    return;
  }
  ++partsUsed_;
  if (!spareParts_.empty()) {
    current_.nameParts.push_back(std::move(spareParts_.back()));
    spareParts_.pop_back();
    current_.nameParts.back().assign(units, count);
  } else {
    current_.nameParts.emplace_back(units, count);
  }
}

namespace {

// The first zero unit in [p, end), or end.
const char16_t* FindZeroUnit(const char16_t* p, const char16_t* end) {
#if defined(__SSE2__)
  // Eight units at a time while none of them is zero.
  const __m128i zero = _mm_setzero_si128();
  while (end - p >= 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const int mask = _mm_movemask_epi8(_mm_cmpeq_epi16(v, zero));
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask)) / 2;
    p += 8;
  }
#endif
  while (p != end && *p != 0) ++p;
  return p;
}

}  // namespace

void RecordingSink::SplitNameParts() {
  const char16_t* p = units_.data();
  const char16_t* const end = unitEnd_;
  if (p == nullptr) return;
  for (const char16_t* q; (q = FindZeroUnit(p, end)) != end; p = q + 1)
    AddNamePart(p, static_cast<size_t>(q - p));
  // The last part moves to the front: it is the field's text.
  const size_t rest = static_cast<size_t>(end - p);
  if (p != units_.data()) std::memmove(units_.data(), p, rest * sizeof(char16_t));
  unitEnd_ = units_.data() + rest;
}

void RecordingSink::FinishField() {
  // The field's value: what SOEmitValue gave, else the text, else empty.
  // Field 0's text is also the last part of the item name.
  if (fieldIndex_ == 0) SplitNameParts();
  if (fieldIndex_ < kFieldCount) {
    FieldValue& v = current_.fields[fieldIndex_];
    v.labelled = pending_.labelled;
    v.label = pending_.label;
    v.run = pending_.run;
    if (valueSet_) {
      v.kind = pending_.kind;
      v.number = pending_.number;
      v.time = pending_.time;
      v.key = pending_.key;
      v.text.clear();
    } else {
      v.number = 0;
      v.time = 0;
      v.key = ItemKey{};
      const size_t n = UnitCount();
      if (n != 0) {
        v.kind = FieldValue::Text;
        v.text.assign(units_.data(), n);
      } else {
        v.kind = FieldValue::Empty;
        v.text.clear();
      }
    }
  }
  if (fieldIndex_ == 0) AddNamePart(units_.data(), UnitCount());
  ++fieldIndex_;
  unitEnd_ = units_.data();
  textStarted_ = false;
  if (valueSet_) {
    valueSet_ = false;
    pending_.kind = FieldValue::Empty;
    pending_.number = 0;
    pending_.time = 0;
    pending_.key = ItemKey{};
  }
  pending_.labelled = false;
  pending_.label = 0;
  pending_.run = 0;
}

void RecordingSink::ResetCurrent() {
  if (keepItems) {
    current_ = ListedItem{};
  } else {
    // Kept as they are, so that every string keeps its buffer for the next
    // item: its name parts are filled again in place (see AddNamePart), and
    // its fields are overwritten as they finish or cleared by
    // CompleteCurrent.
  }
  partsUsed_ = 0;
  fieldIndex_ = 0;
}

void RecordingSink::CompleteCurrent() {
  // Name parts beyond this item's wait as spares; fields it did not reach
  // are empty.
  std::vector<std::u16string>& parts = current_.nameParts;
  while (parts.size() > partsUsed_) {
    spareParts_.push_back(std::move(parts.back()));
    parts.pop_back();
  }
  for (int i = fieldIndex_; i < kFieldCount; ++i) {
    FieldValue& v = current_.fields[i];
    std::u16string text = std::move(v.text);  // its buffer stays for the next item
    text.clear();
    v = FieldValue{};
    v.text = std::move(text);
  }
}

size_t RecordingSink::OnValue(const void* ptr) {
  uint32_t type =
      fieldIndex_ < static_cast<int>(fields.size()) ? fields[fieldIndex_].valueType : 0x20001u;
  valueSet_ = true;
  if (type == 0x10004u) {
    TimeRecord t;
    std::memcpy(&t, ptr, sizeof t);
    pending_.kind = FieldValue::Time;
    pending_.time = t.ticks;
    return sizeof t;
  }
  if (type == 0x10013u) {
    std::memcpy(&pending_.key, ptr, sizeof(ItemKey));
    pending_.kind = FieldValue::Key;
    return sizeof(ItemKey);
  }
  std::memcpy(&pending_.number, ptr, 4);
  pending_.kind = FieldValue::Number;
  return 4;
}

int32_t RecordingSink::OnMark(uint32_t kind) {
  int32_t answer = 0;
  if (kind == 5) {
    FinishField();
    if (guardStream != nullptr && StreamChanged(guardStream)) {
      ResetCurrent();
      return 1;
    }
    CompleteCurrent();
    current_.recovered = std::move(pendingRecovered_);
    pendingRecovered_.clear();
    ++itemCount;
    if (onItem) onItem(current_);
    if (keepItems) items.push_back(std::move(current_));
    ResetCurrent();
    if (pauseEvery != 0 && ++sinceItemPause_ >= pauseEvery) {
      sinceItemPause_ = 0;
      answer = 1;
    }
  } else if (kind == PST_MARK_FOLDER) {
    FinishField();
    CompleteCurrent();
    if (guardStream == nullptr || !StreamChanged(guardStream)) {
      ++folderCount;
      if (onFolder) onFolder(current_);
    }
    ResetCurrent();
  } else if (kind == PST_MARK_RECOVERED) {
    // One text value of 8-bit units; a unit outside ASCII is no part name.
    FinishField();
    CompleteCurrent();
    pendingRecovered_.clear();
    for (char16_t u : current_.fields[0].text) {
      const bool kept = (u >= 'a' && u <= 'z') || u == ';' || u == '=' || u == ',';
      pendingRecovered_.push_back(kept ? static_cast<char>(u) : '?');
    }
    ResetCurrent();
  } else if (kind == 2) {
    ++endMarks;
  }
  return answer;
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
    case SO_SECTION_TITLE: sectionTitle = text != nullptr ? text : ""; break;
    case SO_FIELD_HEAD:
      decl_ = FieldDecl{static_cast<uint32_t>(args[0]),
                        static_cast<uint32_t>(args[1]),
                        static_cast<uint32_t>(args[2]),
                        0,
                        0,
                        0};
      break;
    case SO_FIELD_TRAITS:
      decl_.display = static_cast<uint32_t>(args[0]);
      decl_.flags = static_cast<uint32_t>(args[1]);
      decl_.valueType = static_cast<uint32_t>(args[2]);
      fields.push_back(decl_);
      break;
    case SO_TEXT_VALUE_START: OnTextValueStart(); break;
    case SO_EMIT_UNIT: OnUnit(static_cast<uint16_t>(args[0])); break;
    case SO_LABEL_OPEN:
      OnLabelOpen(static_cast<uint32_t>(args[1]), static_cast<uint32_t>(args[2]));
      break;
    case SO_EMIT_VALUE: {
      size_t n = OnValue(ptr);
      if (call != nullptr)
        call->value.assign(static_cast<const uint8_t*>(ptr), static_cast<const uint8_t*>(ptr) + n);
      break;
    }
    case SO_EMIT_CONTROL: OnControl(static_cast<uint32_t>(args[0])); break;
    case SO_EMIT_MARK:
    case SO_EMIT_MARK_ALIAS: answer = OnMark(static_cast<uint32_t>(args[0])); break;
    case SO_ABORT:
      ++abortCalls;
      lastAbortCode = static_cast<uint32_t>(args[0]);
      break;
    default: break;
  }
  return answer;
}
