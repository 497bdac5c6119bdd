// Recording one review answer: the card's new state and the answer in the tables, then in this
// device's review file and answer log in the sync root that holds the deck's source.
#pragma once

#include "core/command.hpp"

namespace vellumly::study {

core::Reply study_record_review(core::Call& call);

}  // namespace vellumly::study
