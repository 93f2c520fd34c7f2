// grouping: being written.
