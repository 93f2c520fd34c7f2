// chunk_coder: being written.
