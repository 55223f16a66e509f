#!/bin/sh
# Writes the current output of the demo into the README's sample blocks.
set -eu
BUILD=${1:-build}
cmake --build "$BUILD" --target test_readme kestrel
KESTREL_UPDATE_README=1 "$BUILD/tests/app/test_readme" --gtest_filter=Readme.SamplesMatchWhatTheDemoPrints
