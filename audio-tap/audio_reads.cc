/*
 * Fetches a text property in two calls, first its byte count and then its bytes, and touches the
 * caller's string only when both succeed.
 */
#include "audio_reads.h"

coreaudio::OSStatus readText(coreaudio::AudioObjectID object, std::uint32_t selector,
                             std::string* out) {
  coreaudio::AudioObjectPropertyAddress address{selector};
  std::uint32_t size = 0;
  coreaudio::OSStatus status = coreaudio::getPropertyDataSize(object, address, 0, nullptr, &size);
  if (status != coreaudio::kAudioHardwareNoError) return status;
  std::string text(size, '\0');
  status = coreaudio::getPropertyData(object, address, 0, nullptr, &size, text.data());
  if (status != coreaudio::kAudioHardwareNoError) return status;
  // The second call may write fewer bytes than announced; this drops the NUL padding.
  text.resize(size);
  *out = std::move(text);
  return status;
}
