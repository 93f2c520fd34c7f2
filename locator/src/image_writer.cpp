// image_writer: being written.
