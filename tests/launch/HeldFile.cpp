/*
 * Ends the hold on destruction and gives out the handle's number.
 */
#include "HeldFile.h"

#include <string>

namespace qeva::test {

HeldFile::~HeldFile() {
    Close();
}

std::string HeldFile::HandleText() const {
    return std::to_string(Handle_);
}

}  // namespace qeva::test
