// chunk_decoder: being written.
