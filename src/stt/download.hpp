// Installing and removing a tier's model file, and installing the speech engine library.
#pragma once

#include "core/app.hpp"

namespace vellumly::stt {

core::Reply download_stt_model(core::Call& call);
core::Reply cancel_stt_download(core::Call& call);
core::Reply delete_stt_model(core::Call& call);
core::Reply download_stt_engine(core::Call& call);

}  // namespace vellumly::stt
