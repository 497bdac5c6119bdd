/*
 * Fills the state registry with one empty object per shared state, each held by a shared_ptr, so
 * that later code can look a state up by its type. The application set-up and the command handlers
 * rely on these entries being there.
 */
#include "app/shared_states.hpp"

#include "app/opened_file.hpp"
#include "convert/state.hpp"
#include "llm/state.hpp"
#include "rag/state.hpp"
#include "stt/state.hpp"
#include "tts/state.hpp"
#include "workspace/watcher_state.hpp"

namespace vellumly::app {

// Must run before setup_application: that looks up OpenedFile, and if it is not registered, the
// file named on the command line is silently dropped.
void register_shared_states(core::StateRegistry& states) {
  states.manage("OpenedFile", std::make_shared<OpenedFile>());
  states.manage("RagState", std::make_shared<rag::RagState>());
  states.manage("TtsState", std::make_shared<tts::TtsState>());
  states.manage("AudioExportCancel", std::make_shared<tts::AudioExportCancel>());
  states.manage("LlmState", std::make_shared<llm::LlmState>());
  states.manage("EmbState", std::make_shared<llm::EmbState>());
  states.manage("AccelState", std::make_shared<llm::AccelState>());
  states.manage("DownloadState", std::make_shared<llm::DownloadState>());
  states.manage("ConvertState", std::make_shared<convert::ConvertState>());
  states.manage("SttState", std::make_shared<stt::SttState>());
  states.manage("SttTierDownloadState", std::make_shared<stt::SttTierDownloadState>());
  states.manage("WatcherState", std::make_shared<workspace::WatcherState>());
  states.manage("SyncWatcherState", std::make_shared<workspace::SyncWatcherState>());
  states.manage("BufferWatchState", std::make_shared<workspace::BufferWatchState>());
}

}  // namespace vellumly::app
