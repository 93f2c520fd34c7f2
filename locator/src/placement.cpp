// placement: being written.
