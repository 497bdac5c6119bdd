// A mailto: link the back end would not open: the page navigates to it, and the window hands it
// to the desktop's mail program without leaving the page.
export function openMailLink(link: string): void {
  window.location.href = link;
}
