// The NNTP server (service 40): readers and peers read the spool, post
// articles and offer them by IHAVE. Accepted articles go to the incoming
// queue through the group commit; the debatcher files them.
#pragma once

namespace velmor::news {

void nntp_register();

}  // namespace velmor::news
