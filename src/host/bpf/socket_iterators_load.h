/* Loads the embedded socket iterators; C, since the generated skeleton is. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

struct vesk_iterator_links {
  int owners;  /* iter/task_file link */
  int tcp;     /* iter/tcp link */
};

/* Loads both programs and links them as iterators. 0 on success; else a
 * negative errno, with *step naming what failed and no descriptor left
 * open. */
int vesk_load_socket_iterators(struct vesk_iterator_links *links, const char **step);

#ifdef __cplusplus
}
#endif
