#!/bin/sh
echo "Hello from the sample part of the suite."
