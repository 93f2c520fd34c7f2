// object_file: being written.
