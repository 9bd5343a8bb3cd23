"""What builds and checks the Windows program, its .zip and its installer."""
