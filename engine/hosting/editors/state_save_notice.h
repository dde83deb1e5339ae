// The notice an editor's close sends so that the hosted state it showed is saved.
#pragma once

#include <cstdint>

namespace kova::editor {

enum class StateSaveNoticeKind : std::uint32_t {
    EffectEditorClosed = 0,      // by the user (cable, slot)
    InstrumentEditorClosed = 1,  // by the user (cable, kInstrumentEditorSlot)
    OwnerGone = 2,               // every editor was closed (cable 0, slot 0)
};

// Called on the message thread; must not throw.
using StateSaveNotifier = void (*)(void* context, StateSaveNoticeKind kind, std::uint32_t cable, std::uint32_t slot);

}  // namespace kova::editor
