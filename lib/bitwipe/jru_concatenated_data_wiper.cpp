/*
 * Walks the data message by message, reading each length at the same bit range relative to the
 * message's start. It wipes that many bytes and moves on, succeeding only if the offset lands
 * exactly on the end of the data.
 */
#include "lib/bitwipe/jru_concatenated_data_wiper.h"

#include <fmt/format.h>

namespace plo::bitwipe {

Error JRUConcatenatedDataWiper::Wipe(std::span<uint8_t> data) const {
  size_t offset = 0;
  while (offset != data.size()) {
    std::span<uint8_t> rest = data.subspan(offset);
    Result<uint64_t> length = ExtractFromSlice(rest, lengthLocation_.Start, lengthLocation_.Length);
    if (!length) return length.error();
    if (*length == 0) {
      return Errorf(ErrInvalidRange, "{}: length 0 at offset {}", ErrInvalidRange, offset);
    }
    if (*length > rest.size()) {
      return Errorf(ErrInvalidRange, "{}: end {} exceeds data length {}", ErrInvalidRange,
                    offset + *length, data.size());
    }
    // The length was already checked against rest, so the cast keeps its value.
    if (Error err = wiper_.Wipe(rest.first(static_cast<size_t>(*length)))) return err;
    offset += static_cast<size_t>(*length);
  }
  return {};
}

JRUConcatenatedDataWiper NewJRUConcatenatedDataWiper(Range lengthLocation, JRUDataWiper wiper) {
  return JRUConcatenatedDataWiper(lengthLocation, std::move(wiper));
}

}  // namespace plo::bitwipe
