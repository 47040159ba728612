// Entry-point variables of SoundTouch's C interface, bound by name when the loader opens the
// library and cleared when it closes it. Read from any thread; written only
// by the thread that loads or unloads.
#pragma once

#include <string>

#include <SoundTouchDLL.h>

#include "MyUtils.h"

#define OSTRELIX_SOUNDTOUCH_ENTRY_POINTS(X) \
  X(soundtouch_createInstance, soundtouch_createInstance) \
  X(soundtouch_destroyInstance, soundtouch_destroyInstance) \
  X(soundtouch_getVersionString, soundtouch_getVersionString) \
  X(soundtouch_getVersionString2, soundtouch_getVersionString2) \
  X(soundtouch_getVersionId, soundtouch_getVersionId) \
  X(soundtouch_setRate, soundtouch_setRate) \
  X(soundtouch_setTempo, soundtouch_setTempo) \
  X(soundtouch_setRateChange, soundtouch_setRateChange) \
  X(soundtouch_setTempoChange, soundtouch_setTempoChange) \
  X(soundtouch_setPitch, soundtouch_setPitch) \
  X(soundtouch_setPitchOctaves, soundtouch_setPitchOctaves) \
  X(soundtouch_setPitchSemiTones, soundtouch_setPitchSemiTones) \
  X(soundtouch_setChannels, soundtouch_setChannels) \
  X(soundtouch_setSampleRate, soundtouch_setSampleRate) \
  X(soundtouch_flush, soundtouch_flush) \
  X(soundtouch_putSamples, soundtouch_putSamples) \
  X(soundtouch_clear, soundtouch_clear) \
  X(soundtouch_setSetting, soundtouch_setSetting) \
  X(soundtouch_getSetting, soundtouch_getSetting) \
  X(soundtouch_numUnprocessedSamples, soundtouch_numUnprocessedSamples) \
  X(soundtouch_receiveSamples, soundtouch_receiveSamples) \
  X(soundtouch_numSamples, soundtouch_numSamples) \
  X(soundtouch_isEmpty, soundtouch_isEmpty) \
  X(soundtouch_putSamples_i16, soundtouch_putSamples_i16) \
  X(soundtouch_receiveSamples_i16, soundtouch_receiveSamples_i16)

namespace ostrelix {

OSTRELIX_SOUNDTOUCH_ENTRY_POINTS(OSTRELIX_DECLARE_ENTRY)
// soundtouch_getVersionId() of the bound library; 0 while unbound.
extern int32_t SoundTouchVersionId;

// Bind routine: raises Exception for the first missing mandatory name.
void FixupSoundTouch(const std::string &ALibName, HMODULE AHandle);
// Unbind routine; safe on a partly bound library.
void UnfixSoundTouch();

} // namespace ostrelix
