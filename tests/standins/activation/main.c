/* vd-activation-token: asks the Wayland compositor for an activation token,
 * as a desktop's launcher does before it starts a program, and prints it.
 * The launcher hands it to the program in DESKTOP_STARTUP_ID and
 * XDG_ACTIVATION_TOKEN; a window shown or presented with it may come to the
 * front. */
#include <stdio.h>
#include <string.h>

#include <wayland-client.h>

#include "xdg-activation-v1-client-protocol.h"

static struct xdg_activation_v1* activation;
static char token[256];

static void global(void* data, struct wl_registry* registry, uint32_t name, const char* iface,
                   uint32_t version) {
  if (strcmp(iface, xdg_activation_v1_interface.name) == 0)
    activation = wl_registry_bind(registry, name, &xdg_activation_v1_interface, 1);
}

static void global_remove(void* data, struct wl_registry* registry, uint32_t name) {}

static const struct wl_registry_listener registry_listener = {global, global_remove};

static void done(void* data, struct xdg_activation_token_v1* t, const char* value) {
  snprintf(token, sizeof token, "%s", value);
}

static const struct xdg_activation_token_v1_listener token_listener = {done};

int main(void) {
  struct wl_display* display = wl_display_connect(NULL);
  if (!display) {
    fprintf(stderr, "vd-activation-token: no Wayland display\n");
    return 1;
  }
  struct wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &registry_listener, NULL);
  wl_display_roundtrip(display);
  if (!activation) {
    fprintf(stderr, "vd-activation-token: the compositor has no activation\n");
    return 1;
  }
  struct xdg_activation_token_v1* t = xdg_activation_v1_get_activation_token(activation);
  xdg_activation_token_v1_add_listener(t, &token_listener, NULL);
  xdg_activation_token_v1_commit(t);
  while (!token[0] && wl_display_dispatch(display) != -1) {
  }
  if (!token[0]) return 1;
  printf("%s\n", token);
  wl_display_disconnect(display);
  return 0;
}
