// Load and unload steps of libksnup.so (filled in with the update lock).
