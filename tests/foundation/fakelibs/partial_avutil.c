/* Exports only av_asprintf: binding must stop at av_bprint_finalize. */
char *av_asprintf(const char *fmt, ...) {
  (void)fmt;
  return 0;
}
