// exit0: a process that does nothing but end with status 0, without the C library: what the
// launcher measures for a process that has no memory or start-up of its own (its floor).
void _start(void) {
  __asm__ volatile("mov $60, %eax\n\txor %edi, %edi\n\tsyscall");
  __builtin_unreachable();
}
