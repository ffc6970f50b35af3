// Typed property reads on top of the byte-level Core Audio calls.
#pragma once

#include <string>

#include "core_audio.h"

// Reads a fixed-size value. `qualifier`, when given, is a 32-bit qualifier (a pid).
template <typename T>
coreaudio::OSStatus readScalar(coreaudio::AudioObjectID object, std::uint32_t selector, T* out,
                               const std::int32_t* qualifier = nullptr) {
  coreaudio::AudioObjectPropertyAddress address{selector};
  std::uint32_t size = sizeof(T);
  coreaudio::OSStatus status = coreaudio::getPropertyData(
      object, address, qualifier ? sizeof *qualifier : 0, qualifier, &size, out);
  if (status == coreaudio::kAudioHardwareNoError && size != sizeof(T))
    return coreaudio::kAudioHardwareBadPropertySizeError;
  return status;
}

// Reads a text value (size, then data).
coreaudio::OSStatus readText(coreaudio::AudioObjectID object, std::uint32_t selector,
                             std::string* out);
