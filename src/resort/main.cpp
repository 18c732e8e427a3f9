// resort: orders the game's player statistics in quorel/stat/ by score, highest first.
// Takes no arguments and reads no environment; prints nothing when all is well.
#include "platform/platform.h"
#include "resort/resort.h"

int main() {
  resort::PrepareProcess();
  return resort::RunEntry();
}
