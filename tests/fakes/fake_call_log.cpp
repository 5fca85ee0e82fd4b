/*
 * Keeps one growing list of call names, which a reset empties.
 */
#include "fakes/fake_call_log.h"

namespace fake {
namespace {

std::vector<std::string> g_calls;

}  // namespace

std::vector<std::string> &call_log() { return g_calls; }
void ResetCallLog() { g_calls.clear(); }

}  // namespace fake
