// Installing and removing a tier's model file, and installing the speech engine library.
#pragma once

#include "core/app.hpp"
#include "stt/settings.hpp"

namespace vellumly::stt {

// Whether the engine library can be fetched at all: a host to fetch it from and a published
// digest to check it against. Without both the download fails before any transfer.
bool stt_engine_downloadable(const SttSettings& settings);

core::Reply download_stt_model(core::Call& call);
core::Reply cancel_stt_download(core::Call& call);
core::Reply delete_stt_model(core::Call& call);
core::Reply download_stt_engine(core::Call& call);

}  // namespace vellumly::stt
