// info_blocks: being written.
