// relocation: being written.
