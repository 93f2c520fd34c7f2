// The storix stand-in: being written.
