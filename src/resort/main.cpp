// resort: orders the game's player statistics in quorel/stat/ by score, highest first.
// Takes no arguments and reads no environment; prints nothing when all is well.
#include "resort/resort.h"

int main() {
  return resort::RunEntry();
}
